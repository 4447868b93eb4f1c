/*
 * Turns XML property list text into either a flat map of the root dictionary or a full value tree,
 * using one recursive parser with a single cursor, pos_. Both ways skip the prolog and then pull
 * tags one at a time, each read moving the cursor forward. The flat way stops at the root's
 * closing tag and ignores what follows, while the tree way accepts nothing but white space after
 * the root. Failures travel up as false or a result code, and the caller's output is written only
 * on success, from a local value.
 */
#include "User/_common/Projects/CommonBase/plist_reader.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <charconv>
#include <vector>

namespace qx::plist {
namespace {

// Bounds the recursion of ReadValue and ReadTree. Depth starts at 0, so 65 nested levels pass and
// the 66th is refused.
constexpr int kMaxDepth = 64;

// One tag without its attributes: <plist version="1.0"> gives just the name "plist". NextTag
// refuses a tag that is both closing and empty.
struct Tag {
  std::string name;
  bool closing = false;
  bool empty = false;  // <true/>
};

// Good for one pass, as pos_ is never reset. It holds a view and not a copy, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ParseResult Run(Dictionary* out) {
    SkipProlog();
    Tag t;
    if (!NextTag(&t)) return ParseResult::kMalformed;
    // The plist wrapper is optional: a bare <dict> is accepted as the root as well.
    if (t.name == "plist" && !t.closing && !t.empty) {
      if (!NextTag(&t)) return ParseResult::kMalformed;
    }
    if (t.name != "dict" || t.closing) {
      // A well-formed value of another type is a different root, not junk.
      return ParseResult::kRootNotDictionary;
    }
    if (t.empty) return ParseResult::kOk;
    for (;;) {
      Tag key;
      if (!NextTag(&key)) return ParseResult::kMalformed;
      if (key.name == "dict" && key.closing) break;
      if (key.name != "key" || key.closing || key.empty) return ParseResult::kMalformed;
      std::string name;
      if (!Text(&name) || !Close("key")) return ParseResult::kMalformed;
      // A key that appears twice keeps its last value, since the assignment below overwrites the
      // entry.
      Value v;
      if (!ReadValue(&v, 0)) return ParseResult::kMalformed;
      (*out)[Unescape(name)] = v;
    }
    return ParseResult::kOk;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // <?xml ...?>, <!DOCTYPE ...> and comments before the root.
  void SkipProlog() {
    // The comment test must come before the "<!" test, because a comment may contain a '>' that
    // would end it too early. An unterminated item moves pos_ to the end, never past it, so substr
    // cannot throw and the next NextTag fails.
    for (;;) {
      SkipSpace();
      if (s_.substr(pos_, 2) == "<?") {
        size_t e = s_.find("?>", pos_);
        pos_ = e == std::string_view::npos ? s_.size() : e + 2;
      } else if (s_.substr(pos_, 4) == "<!--") {
        size_t e = s_.find("-->", pos_);
        pos_ = e == std::string_view::npos ? s_.size() : e + 3;
      } else if (s_.substr(pos_, 2) == "<!") {
        size_t e = s_.find('>', pos_);
        pos_ = e == std::string_view::npos ? s_.size() : e + 1;
      } else {
        return;
      }
    }
  }

  // Steps over white space and comments, then needs '<' at once; stray text between tags is
  // therefore an error. On success pos_ is just behind the '>'.
  bool NextTag(Tag* t) {
    for (;;) {
      SkipSpace();
      if (s_.substr(pos_, 4) != "<!--") break;
      size_t e = s_.find("-->", pos_);
      if (e == std::string_view::npos) return false;
      pos_ = e + 3;
    }
    if (pos_ >= s_.size() || s_[pos_] != '<') return false;
    size_t e = s_.find('>', pos_);
    if (e == std::string_view::npos) return false;
    std::string_view body = s_.substr(pos_ + 1, e - pos_ - 1);
    pos_ = e + 1;
    *t = Tag{};
    if (!body.empty() && body.front() == '/') {
      t->closing = true;
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
      t->empty = true;
      body.remove_suffix(1);
    }
    // The name ends at the first white space, which drops attributes and also handles "<true />":
    // the slash is removed above, then the blank ends the name.
    size_t n = 0;
    while (n < body.size() && !std::isspace(static_cast<unsigned char>(body[n]))) ++n;
    t->name = std::string(body.substr(0, n));
    return !t->name.empty() && !(t->closing && t->empty);
  }

  // Character data up to the next tag.
  bool Text(std::string* out) {
    // The '<' is left unread, so that the following NextTag or Close starts on it. Text that runs
    // to the end of input is an error.
    size_t e = s_.find('<', pos_);
    if (e == std::string_view::npos) return false;
    *out = std::string(s_.substr(pos_, e - pos_));
    pos_ = e;
    return true;
  }

  // The tag is consumed even when it does not match; callers give up on false, so nothing has to
  // be put back.
  bool Close(const std::string& name) {
    Tag t;
    return NextTag(&t) && t.closing && t.name == name;
  }

  // Checks a nested container's structure all the way down but keeps none of it: the result is
  // kOther, and the inner values are read into throwaways only to find where the container ends.
  bool ReadValue(Value* v, int depth) {
    if (depth > kMaxDepth) return false;
    Tag t;
    if (!NextTag(&t) || t.closing) return false;
    if (t.name == "true" || t.name == "false") {
      if (!t.empty && !Close(t.name)) return false;
      v->kind = Value::Kind::kBoolean;
      v->integer = t.name == "true" ? 1 : 0;
      return true;
    }
    v->kind = Value::Kind::kOther;
    if (t.empty) return true;  // <string/>, <dict/>, <array/>
    if (t.name == "dict" || t.name == "array") {
      for (;;) {
        // Peeks at one tag. A closing tag ends the container and must carry its name, so
        // <array></dict> fails; for anything else the cursor goes back and the tag is read again
        // as a key or value.
        size_t save = pos_;
        Tag inner;
        if (!NextTag(&inner)) return false;
        if (inner.closing) return inner.name == t.name;
        pos_ = save;
        if (t.name == "dict") {
          Tag key;
          std::string ignored;
          if (!NextTag(&key) || key.name != "key" || key.closing || key.empty || !Text(&ignored) || !Close("key"))
            return false;
        }
        Value ignored;
        if (!ReadValue(&ignored, depth + 1)) return false;
      }
    }
    std::string text;
    if (!Text(&text) || !Close(t.name)) return false;
    if (t.name == "integer") {
      if (!ParseInteger(text, &v->integer)) return false;
      v->kind = Value::Kind::kInteger;
    }
    return true;
  }

  // The whole tree under the next tag.
  bool ReadTree(common::Value* v, int depth) {
    // Same grammar as ReadValue but keeps what it reads, and is stricter about names: an unknown
    // tag fails here, where ReadValue would call it kOther.
    if (depth > kMaxDepth) return false;
    Tag t;
    if (!NextTag(&t) || t.closing) return false;
    if (t.name == "true" || t.name == "false") {
      if (!t.empty && !Close(t.name)) return false;
      *v = t.name == "true";
      return true;
    }
    if (t.name == "dict") {
      auto dict = common::Dictionary::NewMutable();
      *v = dict;
      if (t.empty) return true;
      for (;;) {
        Tag key;
        if (!NextTag(&key)) return false;
        if (key.name == "dict" && key.closing) return true;
        std::string name;
        if (key.name != "key" || key.closing || key.empty || !Text(&name) || !Close("key")) return false;
        common::Value item;
        if (!ReadTree(&item, depth + 1)) return false;
        dict->Set(Unescape(name), std::move(item));
      }
    }
    if (t.name == "array") {
      // *v and this pointer share one array, so items pushed later appear in *v. After an error *v
      // may be half filled; ParseXmlTree discards it.
      auto array = std::make_shared<common::Array>();
      *v = array;
      if (t.empty) return true;
      for (;;) {
        size_t save = pos_;
        Tag inner;
        if (!NextTag(&inner)) return false;
        if (inner.closing) return inner.name == "array";
        pos_ = save;
        common::Value item;
        if (!ReadTree(&item, depth + 1)) return false;
        array->items.push_back(std::move(item));
      }
    }
    static const char* const kScalars[] = {"string", "integer", "real", "date", "data"};
    if (std::find(std::begin(kScalars), std::end(kScalars), t.name) == std::end(kScalars)) return false;
    // An empty tag leaves the text empty, which suits <string/> but makes <integer/> fail for lack
    // of digits. A string keeps its white space and has its entities replaced; real, date and data
    // are only trimmed, so " 1.5 " becomes "1.5".
    std::string text;
    if (!t.empty && (!Text(&text) || !Close(t.name))) return false;
    if (t.name == "integer") {
      int64_t n = 0;
      if (!ParseInteger(text, &n)) return false;
      *v = n;
      return true;
    }
    *v = t.name == "string" ? Unescape(text) : std::string(Trim(text));
    return true;
  }

 public:
  bool RunTree(common::Value* out) {
    SkipProlog();
    size_t save = pos_;
    Tag t;
    if (!NextTag(&t)) return false;
    // When the first tag is not an opening plist, the cursor goes back so that ReadTree takes that
    // tag as the root.
    bool wrapped = t.name == "plist" && !t.closing && !t.empty;
    if (!wrapped) pos_ = save;
    if (!ReadTree(out, 0)) return false;
    if (wrapped && !Close("plist")) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  // Accepts an optional sign, then decimal digits or 0x and hex digits, with white space around
  // the whole. The magnitude is read unsigned so that -9223372036854775808 fits: 2^63 is negated
  // modulo 2^64 without signed overflow.
  static bool ParseInteger(const std::string& text, int64_t* out) {
    {
      std::string_view digits = Trim(text);
      bool negative = !digits.empty() && digits.front() == '-';
      if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
      uint64_t magnitude = 0;
      int base = 10;
      // A bare "0x" is too short to count as hex; it is then read as decimal, stops at the x and
      // fails the end check below.
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
      }
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
      // The whole text must be used, so "4x" fails, as does a second sign, which from_chars does
      // not take for an unsigned type. More than 64 bits sets ec.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return false;
      *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return true;
  }

  // The result points into the argument's characters and must not outlive them.
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  // A single pass that never looks at its own output: "&amp;lt;" becomes "&lt;", not "<". An '&'
  // that starts none of the five entities is copied as it stands, numeric references included.
  static std::string Unescape(const std::string& in) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < in.size();) {
      bool replaced = false;
      if (in[i] == '&') {
        for (const auto& [name, c] : kEntities) {
          if (in.compare(i, std::char_traits<char>::length(name), name) == 0) {
            out.push_back(c);
            i += std::char_traits<char>::length(name);
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) out.push_back(in[i++]);
    }
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool ParseXmlTree(std::string_view text, common::Value* out) {
  common::Value v;
  if (!Parser(text).RunTree(&v)) return false;
  *out = std::move(v);
  return true;
}

ParseResult ParseXml(std::string_view text, Dictionary* out) {
  Dictionary d;
  ParseResult r = Parser(text).Run(&d);
  if (r == ParseResult::kOk) *out = std::move(d);
  return r;
}

bool KeyIsTrue(const Dictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end() || it->second.kind == Value::Kind::kOther) return false;
  // Only the low 32 bits count: 4294967296 is 2^32, which leaves 0 and reads as false, while -1
  // stays nonzero.
  return static_cast<int32_t>(static_cast<uint64_t>(it->second.integer)) != 0;
}

}  // namespace qx::plist
