/*
 * Classifies a file by its content, trying the most specific evidence first. FileType reads the
 * head from the descriptor's current position and hands it to DetectFileType, which looks for a
 * known signature, asks the compound-file check when the signature calls for it, and otherwise
 * sniffs the type and takes the extension from the MIME table.
 */
#include "core/platform/file_type.h"

#include <unistd.h>

#include <cerrno>

#include "core/platform/cfb_reader.h"
#include "core/platform/signatures.h"
#include "core/platform/sniff.h"

namespace tavro::platform {

constexpr size_t kHeadSize = 512;

const base::Error& ErrEof() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

FileTypeInfo DetectFileType(std::string_view head, ReaderAt& source, const MimeTable& mime_table) {
  head = head.substr(0, kHeadSize);
  if (const FileKind* kind = MatchKind(head)) {
    if (IsCompoundFileKind(*kind)) {
      OleType ole = CheckOleType(source);
      return {ole.mime, ole.ext};
    }
    return {std::string(kind->mime), std::string(kind->ext)};
  }
  std::string mime = SniffContentType(head);
  std::string ext = ExtensionForType(mime_table, mime);
  return {std::move(mime), std::move(ext)};
}

base::Result<FileTypeInfo> FileType(int fd) { return FileType(fd, MimeTable::System()); }

base::Result<FileTypeInfo> FileType(int fd, const MimeTable& mime_table) {
  char buf[kHeadSize];
  ssize_t n;
  do {
    // Repeated only when a signal interrupts it; a short read is classified as it is.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error::FromErrno(errno);
  if (n == 0) return ErrEof();
  FdReaderAt source(fd);
  return DetectFileType(std::string_view(buf, static_cast<size_t>(n)), source, mime_table);
}

}  // namespace tavro::platform
