// What the privileged step reads first from a process of the user, as root: the request's three lines
// (the protocol, the signature text, the archive's size). Whatever the bytes, the parser accepts only a
// base64 signature of bounded length and a size within bounds, and what it accepts is written back in
// the form it reads again as the same request.

#include "fuzz_support.h"
#include "updater/privileged/protocol.h"

using namespace korvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = updater::parse_privileged_request(fuzz::as_text(data, size));
  if (!request) return 0;
  FUZZ_CHECK(!request->signature.empty() && request->signature.size() <= updater::kMaxSignatureText);
  FUZZ_CHECK(request->signature.find_first_not_of(
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos);
  FUZZ_CHECK(request->archive_size > 0 && request->archive_size <= updater::kMaxArchiveSize);
  const auto again = updater::parse_privileged_request(updater::format_privileged_request(*request));
  FUZZ_CHECK(again && again->signature == request->signature && again->archive_size == request->archive_size);
  return 0;
}
