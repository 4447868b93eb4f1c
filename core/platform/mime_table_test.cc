/*
 * Runs the parser and the extension lookup on a small built-in table, then on a missing file and
 * on the host's own table.
 */
#include "core/platform/mime_table.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

// The lines cover runs of tabs, a trailing comment, a type with no extensions, an upper-case type
// with a carriage return, and an extension with dots at both ends.
const char kTable[] =
    "# comment line\n"
    "text/plain\t\t\ttxt text pot\n"
    "text/html html htm # trailing comment\n"
    "application/x-empty\n"
    "Image/PNG png\r\n"
    "application/odd .dotted.\n";

TEST(TextMimeTable, ParsesLines) {
  TextMimeTable t(kTable);
  EXPECT_EQ(t.ExtensionsByType("text/plain"), (std::vector<std::string>{"txt", "text", "pot"}));
  EXPECT_EQ(t.ExtensionsByType("text/html"), (std::vector<std::string>{"html", "htm"}));
  EXPECT_EQ(t.ExtensionsByType("image/png"), (std::vector<std::string>{"png"}));
  EXPECT_TRUE(t.ExtensionsByType("application/x-empty").empty());
  EXPECT_TRUE(t.ExtensionsByType("nothing/here").empty());
}

TEST(ExtensionForType, Table) {
  TextMimeTable t(kTable);
  struct Case {
    const char* type;
    const char* want;
  };
  // "not a type" fails for lack of a slash and "text/" for its empty subtype.
  const Case cases[] = {
      {"text/plain; charset=utf-8", "txt"},
      {"text/plain", "txt"},
      {"TEXT/HTML; charset=utf-8", "html"},
      {"application/odd", "dotted"},
      {"application/x-empty", ""},
      {"application/unknown", ""},
      {"not a type", ""},
      {"text/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionForType(t, c.type), c.want) << c.type;
}

TEST(TextMimeTable, MissingFileIsEmpty) {
  auto t = TextMimeTable::FromFile("/nonexistent/mime.types");
  EXPECT_TRUE(t->ExtensionsByType("text/plain").empty());
}

// Passes only where the host's /etc/mime.types lists txt and pdf first for these types.
TEST(MimeTable, SystemTableKnowsPlainText) {
  EXPECT_EQ(ExtensionForType(MimeTable::System(), "text/plain; charset=utf-8"), "txt");
  EXPECT_EQ(ExtensionForType(MimeTable::System(), "application/pdf"), "pdf");
}

}  // namespace
}  // namespace tavro::platform
