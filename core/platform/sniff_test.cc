/*
 * Feeds short literal buffers to SniffContentType and compares the whole returned string, charset
 * included. One table covers the signatures, the tag rules and the text-or-binary fallback, and a
 * second test fixes how far into the data the function looks.
 */
#include "core/platform/sniff.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, Table) {
  struct Case {
    std::string data;
    const char* want;
  };
  // Literals are split where the next letter is a hex digit, as before "AIFF" and "ftyp", so that
  // it does not join the escape. The two ftyp rows reach video/mp4 differently: one by its major
  // brand at offset 8, the other by the compatible brand "mp41" at offset 16. In the last row the
  // size byte is 0, which moves the read position to 22 in 18 bytes of data.
  const Case cases[] = {
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 au lait", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"\n<p>para", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<html", "text/plain; charset=utf-8"},  // tag not terminated
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-2.0", "application/postscript"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMxx", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\xFF\xD8\xFF\xDB"s, "image/jpeg"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
      {"\x00\x00\x00\x14" "ftypmp42\x00\x00\x00\x00isom"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00mp41"s, "video/mp4"},
      {"ttcf", "font/collection"},
      {"OTTO", "font/otf"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"text then \x01 binary"s, "application/octet-stream"},
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
      {"esc \x1B is text"s, "text/plain; charset=utf-8"},
      {"\x1A\x45\xDF\xA3\x6B\xA3\x65\x31\x42\x00\x42\x42\x82\x00\x00\x01\x42\x0D"s,
       "application/octet-stream"},  // EBML whose doctype runs off the end
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
}

TEST(SniffContentType, LooksAtFirst512BytesOnly) {
  // The control byte lands at index 512, the first one out of reach; looking one byte further
  // would give application/octet-stream.
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(SniffContentType(data), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tavro::platform
