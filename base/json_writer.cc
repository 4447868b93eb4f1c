/*
 * Builds an indented JSON document in one string while the calls arrive. A stack with one frame
 * per open container decides where commas and line breaks go and which calls are legal; each value
 * goes through BeforeValue, and member names go through Key. Raw feeds existing JSON back through
 * the same calls, so it gets the same layout. Misuse does not stop the output: the first error is
 * kept and writing goes on, so a caller has to look at error() after Finish before using the text.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tavro::base {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string* out, unsigned cp) {
  out->append("\\u");
  out->push_back(kHex[(cp >> 12) & 0xf]);
  out->push_back(kHex[(cp >> 8) & 0xf]);
  out->push_back(kHex[(cp >> 4) & 0xf]);
  out->push_back(kHex[cp & 0xf]);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s, bool html_safe) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '<':
        case '>':
        case '&':
          if (html_safe) {
            AppendU(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeUtf8(s, i, &r);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. The length is tested first, so the
    // two later bytes are looked at only in a three-byte sequence.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

bool AppendJsonDouble(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  // Large enough that the result code need not be checked: the longest fixed text is a sign, "0.",
  // five zeros and 17 digits, 25 characters.
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is below 1e-6 as well and is excluded by name, or it would come out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7": one exponent digit is enough.
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    // A remainder of four characters is "e", a sign and two digits. "1e-07" loses its zero,
    // "1e+21" has none to lose, and a three-digit exponent is too long to match.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    out->append(s);
    return true;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, r.ptr);
  return true;
}

// Later errors are often consequences of the first, since writing goes on after a failure; they
// must not hide it.
void JsonWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void JsonWriter::Newline(size_t blanks) {
  out_.push_back('\n');
  out_.append(blanks, ' ');
}

// Does what has to come before a value. At the top level it allows one value; in an object it uses
// up the name, as Key has already written the comma and line break; in an array it writes both
// itself.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) Fail(Error::New("json: more than one top-level value"));
    top_written_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.have_key) Fail(Error::New("json: object member without a name"));
    f.have_key = false;
    return;
  }
  if (f.count > 0) out_.push_back(',');
  ++f.count;
  // Elements get one blank per open container plus one: two blanks inside a top-level array.
  Newline(stack_.size() + 1);
}

void JsonWriter::Key(std::string_view name) {
  // A pending name also refuses a second one, so two names in a row are an error. Nothing is
  // written in that case.
  if (stack_.empty() || !stack_.back().object || stack_.back().have_key) {
    Fail(Error::New("json: name outside an object"));
    return;
  }
  Frame& f = stack_.back();
  if (f.count > 0) out_.push_back(',');
  ++f.count;
  f.have_key = true;
  Newline(stack_.size() + 1);
  AppendJsonString(&out_, name);
  out_.append(": ");
}

void JsonWriter::BeginObject() {
  // Must come before the push, so that the new container is counted in its parent and not in
  // itself.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(Frame{true, 0, false});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(Frame{false, 0, false});
}

void JsonWriter::End(bool object) {
  if (stack_.empty() || stack_.back().object != object || stack_.back().have_key) {
    Fail(Error::New("json: unbalanced container"));
    return;
  }
  // Taken before the pop, which puts the closing bracket one blank left of the members: depth 1
  // gives " ]". Without members it follows the opening bracket directly.
  const size_t blanks = stack_.size();
  const int count = stack_.back().count;
  stack_.pop_back();
  if (count > 0) Newline(blanks);
  out_.push_back(object ? '}' : ']');
}

void JsonWriter::EndObject() { End(true); }
void JsonWriter::EndArray() { End(false); }

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(&out_, v);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(&out_, v)) {
    Fail(Error::New(Sprintf("json: unsupported value: %g", v)));
    out_.append("null");
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

// The text is validated as a whole first, because the replay below does not check the grammar.
// Invalid text becomes null, which still uses up a pending name.
void JsonWriter::Raw(std::string_view json) {
  if (!nlohmann::json::accept(json.begin(), json.end())) {
    BeforeValue();
    Fail(Error::New("json: invalid raw value"));
    out_.append("null");
    return;
  }
  // Replay the value token by token so it takes this document's layout and
  // escapes. Numbers and literals are copied as they are.
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
  };
  // Finds the closing quote by skipping two characters at a backslash, so \" does not end the
  // string. It is decoded here and escaped afresh when written.
  auto parse_string = [&](std::string* decoded) {
    // json[i] == '"'; the whole value was accepted, so the string is sound.
    size_t j = i + 1;
    while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
    *decoded = nlohmann::json::parse(json.substr(i, j + 1 - i)).get<std::string>();
    i = j + 1;
  };
  while (true) {
    skip_ws();
    if (i >= json.size()) break;
    const char c = json[i];
    if (c == '{') {
      BeginObject();
      ++i;
    } else if (c == '[') {
      BeginArray();
      ++i;
    } else if (c == '}') {
      EndObject();
      ++i;
    } else if (c == ']') {
      EndArray();
      ++i;
    } else if (c == ',') {
      // Dropped, since Key and BeforeValue write their own commas.
      ++i;
    } else if (c == '"') {
      std::string s;
      parse_string(&s);
      skip_ws();
      // In valid JSON a colon after a string can only mean that the string was a member name.
      if (i < json.size() && json[i] == ':') {
        ++i;
        Key(s);
      } else {
        String(s);
      }
    } else {
      // A number or literal runs up to the next delimiter and keeps its spelling: 2.5e3 is not
      // turned into 2500.
      size_t j = i;
      while (j < json.size() && std::strchr(",]} \t\r\n", json[j]) == nullptr) ++j;
      BeforeValue();
      out_.append(json.substr(i, j - i));
      i = j;
    }
  }
}

// Resets the text and the nesting but leaves err_, so that error() can be asked afterwards.
std::string JsonWriter::Finish() {
  if (!stack_.empty()) Fail(Error::New("json: unbalanced container"));
  if (!top_written_) Fail(Error::New("json: empty document"));
  std::string out = std::move(out_);
  out.push_back('\n');
  out_.clear();
  stack_.clear();
  top_written_ = false;
  return out;
}

}  // namespace tavro::base
