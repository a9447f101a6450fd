#pragma once
// CardSwitch: one entry of the catch-up stack's menu that turns cards off ("Turn off cluck
// cards", "Turn off all cards"), supplied by the controller for the front card's sound.
#include <functional>
#include <string>
#include <vector>

namespace burlix {

struct CardSwitch {
    std::string title;
    std::function<void()> turnOff;
};

// The switches for a sound's raw name. Main actor.
using CardSwitchProvider = std::function<std::vector<CardSwitch>(const std::string& sound)>;

}  // namespace burlix
