// libFuzzer target: the PROXY header parser on arbitrary bytes. A complete
// header lies within the bytes and the bound, every shorter prefix of it is
// still waiting, the same bytes give the same answer with anything after
// them, and a named client has an address text that parses back.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "NetServer/conn/ProxyHeader.h"

using NetServer::ProxyHeader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const ProxyHeader::Result r = ProxyHeader::Parse(bytes, size);
  switch (r.status) {
    case ProxyHeader::Status::kNeedMore:
      if (size >= ProxyHeader::kMaxBytes) std::abort();  // waiting past the bound
      break;
    case ProxyHeader::Status::kInvalid:
      if (r.error == nullptr || *r.error == '\0') std::abort();
      break;
    case ProxyHeader::Status::kProxied:
    case ProxyHeader::Status::kLocal: {
      if (r.length == 0 || r.length > size || r.length > ProxyHeader::kMaxBytes) std::abort();
      const ProxyHeader::Result exact = ProxyHeader::Parse(bytes, r.length);
      if (exact.status != r.status || exact.length != r.length || exact.source != r.source ||
          exact.sourcePort != r.sourcePort) {
        std::abort();
      }
      for (std::size_t n = 0; n < r.length; ++n) {
        if (ProxyHeader::Parse(bytes, n).status != ProxyHeader::Status::kNeedMore) std::abort();
      }
      if (r.status == ProxyHeader::Status::kProxied) {
        asio::error_code ec;
        const asio::ip::address address = asio::ip::make_address(r.source, ec);
        if (ec || address.to_string() != r.source) std::abort();
      } else if (!r.source.empty()) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
