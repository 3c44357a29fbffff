/*
 * Joins the product constants to fixed Windows and browser paths, so changing a constant moves
 * every key built from it. The paths carry no leading backslash because they are opened relative
 * to a root key.
 */
#include "registry/registry_names.hpp"

#include "common/product.hpp"

namespace qora::registry_names {

std::string uninstall_key() {
  return std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + std::string(product::long_name);
}

std::string publisher_key() { return "Software\\" + std::string(product::publisher); }

std::string product_key() { return publisher_key() + "\\" + std::string(product::long_name); }

// This is the same constant that ends uninstall_key and product_key.
std::string_view legacy_run_value() { return product::long_name; }

std::array<std::string, 4> messaging_host_keys() {
  const std::string host(product::messaging_host);
  return {
      "Software\\Google\\Chrome\\NativeMessagingHosts\\" + host,
      "Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host,
      "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\" + host,
      "Software\\Mozilla\\NativeMessagingHosts\\" + host,
  };
}

}  // namespace qora::registry_names
