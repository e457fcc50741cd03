// Boost.JSON for the Windows build, compiled from its sources (no prebuilt library for the target).
#include <boost/json/src.hpp>
