CTFd.plugin.run((_CTFd) => {
  const $ = _CTFd.lib.$;
  const md = _CTFd.lib.markdown();
  // A refused pattern change is answered {"message": line} with HTTP 400,
  // and CTFd's update form shows only "errors": hand it the line as one.
  const fetch = _CTFd.fetch;
  _CTFd.fetch = function (url, options) {
    return fetch(url, options).then(function (response) {
      if (response.ok || !options || options.method !== "PATCH") {
        return response;
      }
      return response.clone().json().then(function (body) {
        if (body.errors || !body.message) {
          return response;
        }
        return new Response(JSON.stringify({ success: false, errors: { "": [body.message] } }), {
          status: response.status,
          headers: { "Content-Type": "application/json" },
        });
      }, function () {
        return response;
      });
    });
  };
});
