#pragma once
// PopVisualizationSignal: how loud one template pop was and how closely it matched, for the
// recent-pops plot and the size of its ripple.
namespace burlix {

struct PopVisualizationSignal {
    float powerDBFS = 0;
    float distance = 0;  // match distance of the template pop

    bool operator==(const PopVisualizationSignal&) const = default;
};

}  // namespace burlix
