// Validation of a service to publish: the names must fit DNS labels, or nothing could be sent.
#include <algorithm>

#include "mdns/mdns.hpp"
#include "mdns/wire.hpp"

namespace mdns {

// The instance is joined as it stands; the type needs no trailing dot added because
// make_service_info stores it through name_to_text, which always ends non-root text in a dot.
std::string ServiceInfo::fullname() const { return instance + "." + type; }

Result<ServiceInfo> make_service_info(std::string type, std::string instance, std::string host,
                                      std::vector<asio::ip::address> addresses, std::uint16_t port,
                                      std::vector<std::pair<std::string, std::string>> txt) {
  auto type_name = wire::name_from_text(type);
  // Label comparisons here are exact, so "_http._tcp.local." passes while "_http._tcp.LOCAL." or
  // "_h._tcp.local." (first label under two bytes) fails.
  if (!type_name || type_name->size() < 3 || type_name->back() != "local" ||
      (*type_name)[0].size() < 2 || (*type_name)[0][0] != '_' ||
      ((*type_name)[1] != "_tcp" && (*type_name)[1] != "_udp")) {
    return Error{"invalid service type '" + type + "': expected _name._tcp.local."};
  }
  if (instance.empty() || instance.size() > wire::MAX_LABEL) {
    return Error{"invalid instance name '" + instance + "': it must be 1 to 63 bytes long"};
  }
  auto host_name = wire::name_from_text(host);
  if (!host_name || host_name->size() < 2 || host_name->back() != "local") {
    return Error{"invalid host name '" + host + "': expected a name ending in .local."};
  }
  // The instance becomes one label in front of the type, so the whole service name is checked
  // against the wire limits even when each part passes alone.
  wire::Name full = *type_name;
  full.insert(full.begin(), instance);
  if (!wire::name_is_valid(full)) return Error{"service name too long: " + instance + "." + type};
  std::size_t txt_size = 0;
  for (const auto& [k, v] : txt) {
    if (k.empty() || k.find('=') != std::string::npos) {
      return Error{"invalid TXT key '" + k + "'"};
    }
    // A property is stored as key or key=value, with no '=' for an empty value; key "a" with value
    // "bc" gives "a=bc", 4 bytes, and the sum below adds its length byte.
    std::size_t len = k.size() + (v.empty() ? 0 : 1 + v.size());
    if (len > wire::MAX_CHARACTER_STRING) return Error{"TXT property too long: " + k};
    txt_size += len + 1;
  }
  if (txt_size > 8900) return Error{"TXT properties too long"};
  ServiceInfo info;
  info.type = wire::name_to_text(*type_name);
  info.instance = std::move(instance);
  info.host = wire::name_to_text(*host_name);
  info.addresses = std::move(addresses);
  info.port = port;
  info.txt = std::move(txt);
  return info;
}

}  // namespace mdns
