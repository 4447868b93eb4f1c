// The writer of the stored JSON form: indented with a one-blank prefix and a
// one-blank indent, "<", ">", "&", U+2028 and U+2029 escaped, empty
// containers kept inline, a final newline.
//
// Example of the layout:
//   {
//     "a": 1,
//     "b": [
//      true
//     ],
//     "c": {}
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::base {

// Appends `s` as a quoted JSON string. Invalid UTF-8 becomes U+FFFD. With
// `html_safe`, "<", ">" and "&" are written as \u003c, \u003e and \u0026;
// U+2028 and U+2029 are always escaped.
void AppendJsonString(std::string* out, std::string_view s, bool html_safe = true);

// Appends a double the way the stored form and the log lines write it: the
// shortest text that reads back to the same value, plain decimal notation
// for magnitudes in [1e-6, 1e21), exponent notation otherwise ("1e+21",
// "1e-7"). NaN and infinities cannot be written; returns false for them.
bool AppendJsonDouble(std::string* out, double v);

class JsonWriter {
 public:
  JsonWriter() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member; must be inside an object.
  void Key(std::string_view name);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities record an error (see error()) and write null.
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON (any layout); it is re-laid out at the
  // current depth. Text that is not one valid JSON value records an error.
  void Raw(std::string_view json);

  // Records an encoding error from the caller (for example a record that
  // cannot be encoded); the first error is kept.
  void Fail(Error err);
  // The first encoding error, nil when the document is sound.
  const Error& error() const { return err_; }

  // The finished document with its final newline. Unbalanced containers or
  // misuse (a value without a key inside an object) record an error.
  std::string Finish();

 private:
  struct Frame {
    bool object = false;
    int count = 0;
    bool have_key = false;
  };
  void BeforeValue();
  void Newline(size_t blanks);
  void End(bool object);

  std::string out_;
  std::vector<Frame> stack_;
  bool top_written_ = false;
  Error err_;
};

}  // namespace tavro::base
