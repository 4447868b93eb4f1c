// Content sniffing for data that matches no known signature, after the
// "identifying an unknown MIME type" rules of the WHATWG MIME Sniffing
// Standard (with scriptable types allowed): HTML and XML markers, PDF and
// PostScript, images, audio and video, fonts, archives, then text versus
// binary.
#pragma once

#include <string>
#include <string_view>

namespace tavro::platform {

// The MIME type of `data` (the first bytes of a file, up to 512 are looked
// at). HTML, XML and plain text carry "; charset=...".
std::string SniffContentType(std::string_view data);

}  // namespace tavro::platform
