#include "variants/trace/challenges.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "program/files.h"
#include "variants/records/digest.h"
#include "variants/records/manifest.h"

namespace variants::trace {

using nlohmann::json;
using program::Error;
using program::Result;
namespace {

// Far more than 15,000 identities with both digests take.
constexpr std::size_t records_limit = 64 << 20;

std::string as_json(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// Where an identity stands, said only when a refusal names it.
struct Place {
  static constexpr std::size_t submitter = SIZE_MAX;
  std::size_t challenge = 0, identity = submitter;
  std::string operator()() const {
    if (identity == submitter) return "submitter";
    return "challenges[" + std::to_string(challenge) + "].identities[" + std::to_string(identity) + "]";
  }
  // The identity itself, as one that reads alike names it.
  std::string of_the_identity() const { return identity == submitter ? "submitter.identity" : (*this)(); }
};

// The records read as the JSON parser meets them (its SAX events), straight
// into the challenges: no document of every identity is built, so that an
// identity costs little more than its bytes.  The first refusal ends the
// parse and is kept.
class Reader {
 public:
  explicit Reader(bool submission) : submission_(submission) {}

  // Once the parse is done: the records, or the one line of why not.
  Result<Submission> read(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error{"not JSON: the text is empty"};
    text_ = text;
    json::sax_parse(text, this);
    if (refusal_) return Error{*refusal_};
    return std::move(read_);
  }

  // The parser's events.
  bool null() { return unexpected(); }
  bool boolean(bool) { return unexpected(); }
  bool number_integer(json::number_integer_t) { return unexpected(); }
  bool number_unsigned(json::number_unsigned_t) { return unexpected(); }
  bool number_float(json::number_float_t, const std::string&) { return unexpected(); }
  bool binary(json::binary_t&) { return unexpected(); }
  bool string(std::string& value);
  bool key(std::string& name);
  bool start_object(std::size_t);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    return refuse(records::why_not_json(text_, byte));
  }

 private:
  // Where the parse stands: in which object or list, below which key.
  enum class In { nothing, top, challenges, challenge, identities, identity, submitter };

  bool refuse(std::string why) {
    if (!refusal_) refusal_ = std::move(why);
    return false;
  }
  const char* whole() const { return submission_ ? "the submission" : "the records"; }
  std::string challenge_place() const { return "challenges[" + std::to_string(read_.challenges.size()) + "]"; }
  Place identity_place() const { return {read_.challenges.size(), challenge_.identities.size()}; }
  // Where the value below the current key stands, and what it should be.
  std::string value_place() const;
  const char* value_should_be() const;
  // A value that is no string where a string is read, or no list or object
  // where one is.
  bool unexpected() { return refuse(value_place() + " is not " + value_should_be()); }

  bool identity_done();
  bool challenge_done();
  bool records_done();

  bool submission_;
  std::string_view text_;
  std::optional<std::string> refusal_;
  Submission read_;
  std::vector<In> in_ = {In::nothing};
  std::string key_;  // the current object's key
  // The challenge and the identity being read.
  Challenge challenge_;
  std::optional<std::string> name_, pattern_, identity_, checker_, archive_;
  bool has_challenges_ = false, has_identities_ = false;
  std::optional<std::string> submitted_, submitter_challenge_, submitter_identity_;
  bool has_submitter_ = false;
  // Where each identity's form was first met, so that two that read alike
  // are named, wherever they stand; and each challenge's name.
  std::unordered_map<std::string, Place> forms_;
  std::unordered_map<std::string, std::size_t> names_;
};

std::string Reader::value_place() const {
  switch (in_.back()) {
    case In::nothing: return whole();
    case In::top: return key_ == "challenges" ? "\"challenges\"" : std::string(whole()) + "." + key_;
    case In::challenges: return challenge_place();
    case In::challenge: return challenge_place() + "." + key_;
    case In::identities: return identity_place()();
    case In::identity: return identity_place()() + "." + key_;
    case In::submitter: return "submitter." + key_;
  }
  return whole();
}

const char* Reader::value_should_be() const {
  switch (in_.back()) {
    case In::nothing:
    case In::challenges:
    case In::identities: return "an object";
    case In::top: return key_ == "challenges" ? "a list" : key_ == "submitter" ? "an object" : "a string";
    case In::challenge: return key_ == "identities" ? "a list" : "a string";
    case In::identity:
    case In::submitter: return "a string";
  }
  return "a string";
}

bool Reader::key(std::string& name) {
  static const std::vector<std::string> top = {"challenges"}, submission = {"challenges", "submission", "submitter"},
                                        challenge = {"name", "pattern", "identities"},
                                        identity = {"identity", "checker_sha256", "archive_sha256"},
                                        submitter = {"challenge", "identity"};
  const std::vector<std::string>* known = nullptr;
  std::string where;
  switch (in_.back()) {
    case In::top: known = submission_ ? &submission : &top, where = whole(); break;
    case In::challenge: known = &challenge, where = challenge_place(); break;
    case In::identity: known = &identity; break;
    case In::submitter: known = &submitter, where = "submitter"; break;
    default: return refuse("an object where none is read");
  }
  for (const std::string& each : *known)
    if (each == name) {
      key_ = std::move(name);
      return true;
    }
  if (in_.back() == In::identity) where = identity_place()();
  return refuse(where + " has the unknown key " + as_json(name));
}

bool Reader::string(std::string& value) {
  std::optional<std::string>* field = nullptr;
  switch (in_.back()) {
    case In::top:
      if (key_ == "submission") field = &submitted_;
      break;
    case In::challenge:
      if (key_ != "identities") field = key_ == "name" ? &name_ : &pattern_;
      break;
    case In::identity:
      field = key_ == "identity" ? &identity_ : key_ == "checker_sha256" ? &checker_ : &archive_;
      break;
    case In::submitter: field = key_ == "challenge" ? &submitter_challenge_ : &submitter_identity_; break;
    default: break;
  }
  if (!field) return unexpected();
  *field = std::move(value);
  return true;
}

bool Reader::start_object(std::size_t) {
  switch (in_.back()) {
    case In::nothing: in_.push_back(In::top); return true;
    case In::challenges:
      challenge_ = {};
      name_.reset(), pattern_.reset(), has_identities_ = false;
      in_.push_back(In::challenge);
      return true;
    case In::identities:
      identity_.reset(), checker_.reset(), archive_.reset();
      in_.push_back(In::identity);
      return true;
    case In::top:
      if (key_ != "submitter") break;
      has_submitter_ = true;
      in_.push_back(In::submitter);
      return true;
    default: break;
  }
  return unexpected();
}

bool Reader::start_array(std::size_t) {
  if (in_.back() == In::top && key_ == "challenges") {
    has_challenges_ = true;
    in_.push_back(In::challenges);
    return true;
  }
  if (in_.back() == In::challenge && key_ == "identities") {
    has_identities_ = true;
    in_.push_back(In::identities);
    return true;
  }
  return unexpected();
}

bool Reader::end_array() {
  in_.pop_back();
  return true;
}

bool Reader::end_object() {
  In done = in_.back();
  in_.pop_back();
  switch (done) {
    case In::identity: return identity_done();
    case In::challenge: return challenge_done();
    case In::top: return records_done();
    default: return true;
  }
}

bool Reader::identity_done() {
  Place place = identity_place();
  if (!identity_) return refuse(place() + " has no \"identity\"");
  auto identity = inputs::parse_identity(*identity_, place.identity + 1);
  if (!identity) return refuse(place() + ".identity: " + identity.error().message);
  auto [earlier, fresh] = forms_.emplace(std::move(identity->form), place);
  if (!fresh) return refuse(place() + " is the same identity as " + earlier->second.of_the_identity());
  Identity& kept = challenge_.identities.emplace_back(Identity{std::move(identity->team), {}, {}});
  for (auto [key, given, digest] : {std::tuple{"checker_sha256", &checker_, &kept.checker_sha256},
                                    {"archive_sha256", &archive_, &kept.archive_sha256}}) {
    if (!*given) continue;
    if (!records::is_sha256_hex(**given)) return refuse(place() + "." + key + " is not 64 lower-case hex digits");
    *digest = std::move(**given);
  }
  return true;
}

bool Reader::challenge_done() {
  std::string where = challenge_place();
  if (!name_) return refuse(where + " has no \"name\"");
  if (name_->empty()) return refuse(where + ".name is empty");
  if (!pattern_) return refuse(where + " has no \"pattern\"");
  auto pattern = inputs::parse_pattern(*pattern_);
  if (!pattern) return refuse(where + ".pattern: " + pattern.error().message);
  if (!has_identities_) return refuse(where + " has no \"identities\"");
  auto [earlier, fresh] = names_.emplace(*name_, read_.challenges.size());
  if (!fresh)
    return refuse(where + " has the name of challenges[" + std::to_string(earlier->second) + "], " + as_json(*name_));
  challenge_.name = std::move(*name_);
  challenge_.pattern = *std::move(pattern);
  read_.challenges.push_back(std::move(challenge_));
  return true;
}

bool Reader::records_done() {
  if (!has_challenges_) return refuse("no \"challenges\" list");
  if (!submission_) return true;
  if (!submitted_) return refuse("the submission has no \"submission\"");
  if (!has_submitter_) return refuse("the submission has no \"submitter\"");
  if (!submitter_challenge_) return refuse("submitter has no \"challenge\"");
  if (!submitter_identity_) return refuse("submitter has no \"identity\"");
  read_.text = std::move(*submitted_);
  auto own = names_.find(*submitter_challenge_);
  if (own == names_.end())
    return refuse("submitter.challenge " + as_json(*submitter_challenge_) + " is none of the challenges");
  read_.challenge = own->second;
  const Challenge& challenge = read_.challenges[own->second];
  auto identity = inputs::parse_identity(*submitter_identity_, challenge.identities.size() + 1);
  if (!identity) return refuse("submitter.identity: " + identity.error().message);
  // One of the challenge's own identities, or an identity of its own.
  if (auto listed = forms_.find(identity->form); listed != forms_.end()) {
    const Place& place = listed->second;
    if (place.challenge == own->second && challenge.identities[place.identity].team.name == identity->team.name) {
      read_.submitter = challenge.identities[place.identity].team;
      return true;
    }
    return refuse("submitter.identity is the same identity as " + place.of_the_identity());
  }
  read_.submitter = std::move(identity->team);
  return true;
}

}  // namespace

Result<Challenges> parse_challenges(std::string_view text) {
  auto read = Reader(false).read(text);
  if (!read) return read.error();
  return std::move(read->challenges);
}

Result<Challenges> read_challenges(const std::string& path) {
  auto text = program::read_file(path, records_limit, path == "-" ? program::Pipes::allowed : program::Pipes::refused);
  if (!text) return text.error();
  auto challenges = parse_challenges(*text);
  if (!challenges)
    return Error{(path == "-" ? std::string("standard input") : path) + ": " + challenges.error().message};
  return challenges;
}

Result<Submission> parse_submission(std::string_view text) { return Reader(true).read(text); }

}  // namespace variants::trace
