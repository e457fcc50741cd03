#include "support/paired_bundle.hpp"

#include <stdexcept>

#include "cli/pair/pair.hpp"
#include "store/tls_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

PairedBundle pairInto(const std::string& folder, const PairSettings& settings) {
  const std::string proxyName = "relay.example.com";
  const std::string certificate = folder + "/proxy.crt";
  const std::string key = folder + "/proxy.key";
  writeFile(certificate, tlsFixture().certificate);
  writeFile(key, tlsFixture().pkcs8Key);
  auto root = cli::pair(cli::PairOptions{settings.host, proxyName, certificate, key, certificate, folder + "/bundle",
                                         settings.port, {}});
  if (!root) throw std::runtime_error("pair: " + root.error().text());
  return PairedBundle{*root, *root + "/relay", *root + "/connector", *root + "/app.json", proxyName};
}

}  // namespace tavrin::test
