CTFd._internal.challenge.data = undefined;
CTFd._internal.challenge.renderer = null;
CTFd._internal.challenge.preRender = function () {};
CTFd._internal.challenge.render = null;
CTFd._internal.challenge.postRender = function () {};

// The same attempt as a standard challenge: the plugin's attempt() judges it.
CTFd._internal.challenge.submit = function (preview) {
  var challenge_id = parseInt(CTFd.lib.$("#challenge-id").val());
  var submission = CTFd.lib.$("#challenge-input").val();
  var body = { challenge_id: challenge_id, submission: submission };
  var params = {};
  if (preview) {
    params["preview"] = true;
  }
  return CTFd.api.post_challenge_attempt(params, body).then(function (response) {
    return response;
  });
};
