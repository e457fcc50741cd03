// A network of the test's own: a fresh network namespace with loopback up and one more address on
// it, so fixed ports never meet another test's and a listener may take a non-loopback IP that
// still reaches nobody outside. Programs the test starts afterwards inherit it.
#pragma once

#include <string>

namespace tavrin::test {

// The extra address on the private loopback.
inline constexpr const char* kPrivateAddress = "10.77.0.1";

// Moves this process into a new network namespace; must run before the test makes any thread (a
// namespace is a thread's, and threads made earlier stay behind). Returns why it could not (not
// root, no namespaces here), or empty text once the namespace is ready.
std::string enterPrivateNetwork();

}  // namespace tavrin::test
