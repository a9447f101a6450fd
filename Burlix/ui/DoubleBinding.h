#pragma once
// DoubleBinding: a two-way binding to a number that lives elsewhere (a controller's setting, in
// the units shown to the user). `get` reads it; `set` writes it through the owner's setter.
#include <functional>

namespace burlix {

struct DoubleBinding {
    std::function<double()> get;
    std::function<void(double)> set;
};

}  // namespace burlix
