// The events nlohmann::json's parser hands a reader as it meets a text (its
// SAX interface), handed on to a reader of one shape of JSON under names of
// their own: a string, any other value, a key, an object or a list opened
// or closed, and a syntax error.  Each returns false to end the parse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace variants::trace {

template <typename Reader>
class JsonEvents {
 public:
  explicit JsonEvents(Reader& reader) : reader_(reader) {}

  bool null() { return reader_.on_other_value(); }
  bool boolean(bool) { return reader_.on_other_value(); }
  bool number_integer(nlohmann::json::number_integer_t) { return reader_.on_other_value(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return reader_.on_other_value(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return reader_.on_other_value(); }
  bool binary(nlohmann::json::binary_t&) { return reader_.on_other_value(); }
  bool string(std::string& value) { return reader_.on_text(value); }
  bool key(std::string& name) { return reader_.on_key(name); }
  bool start_object(std::size_t) { return reader_.on_object(); }
  bool end_object() { return reader_.on_object_end(); }
  bool start_array(std::size_t) { return reader_.on_list(); }
  bool end_array() { return reader_.on_list_end(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    return reader_.on_syntax_error(byte);
  }

 private:
  Reader& reader_;
};

}  // namespace variants::trace
