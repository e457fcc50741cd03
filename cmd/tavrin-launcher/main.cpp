#include <string>
#include <vector>

#include "launcher.hpp"

int main(int argc, char** argv) { return tavrin::launcher::runLauncher(std::vector<std::string>(argv + 1, argv + argc)); }
