#pragma once
// How the pages print a measured number as a whole one.
#include <string>

namespace burlix {

// `value` rounded half away from zero and written without an integer conversion (a huge value
// stays a double); -0 reads as 0.
std::string wholeNumber(double value);

}  // namespace burlix
