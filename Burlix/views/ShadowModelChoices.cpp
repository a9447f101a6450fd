#include "Burlix/views/ShadowModelChoices.h"

#include <algorithm>
#include <set>

#include "Burlix/controller/ControlledController.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Dispatch.h"

namespace burlix::ShadowModelChoices {

namespace {

// The date an option sorts by; none sorts last, as the distant past.
std::optional<Clock::Date> dateOf(const ShadowModelRef& ref, const ModelLibrary& library) {
    if (const auto choice = ref.choice()) return ModelChoice::trainedDate(*choice);
    const auto card = library.card(ref.libraryName()->value());
    return card ? card->date() : std::nullopt;
}

// Sets the shadow key through the controller's own handling.
void setShadow(ControlledController& controller, std::optional<std::string> key) {
    controller.setShadowModelKey(std::move(key));
}

}  // namespace

std::optional<ShadowModelRef> liveRef(const ControlledController& controller, const ModelLibrary& library) {
    const RoviroModelChoice live = controller.roviroModel();
    if (live != RoviroModelChoice::trained) return ShadowModelRef::builtin(live);
    const std::optional<std::string> active = library.activeName();
    if (!active || !RawModelName::isSafeName(*active)) return std::nullopt;
    return ShadowModelRef::library(*RawModelName::make(*active));
}

std::vector<ShadowModelRef> options(const ControlledController& controller, const ModelLibrary& library) {
    const RoviroModelChoice live = controller.roviroModel();
    std::vector<ShadowModelRef> choices;
    for (const RoviroModelChoice choice : allCases<RoviroModelChoice>()) {
        if (choice == RoviroModelChoice::trained || choice == live) continue;
        choices.push_back(ShadowModelRef::builtin(choice));
    }
    const std::optional<std::string> liveName =
        live == RoviroModelChoice::trained ? library.activeName() : std::nullopt;
    std::set<std::string> seen;
    const auto offer = [&](const std::vector<ModelCard>& cards) {
        for (const ModelCard& card : cards) {
            if (!seen.insert(card.name).second || card.name == liveName) continue;
            // A name that is not safe is never offered, and says nothing.
            if (!RawModelName::isSafeName(card.name)) continue;
            choices.push_back(ShadowModelRef::library(*RawModelName::make(card.name)));
        }
    };
    offer(*library.installed);
    offer(*library.catalog);

    std::vector<std::pair<Clock::Date, ShadowModelRef>> dated;
    dated.reserve(choices.size());
    for (auto& choice : choices) dated.emplace_back(dateOf(choice, library).value_or(Clock::Date::min()), choice);
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ShadowModelRef> sorted;
    sorted.reserve(dated.size());
    for (auto& [date, ref] : dated) sorted.push_back(std::move(ref));
    return sorted;
}

bool canSwap(const ControlledController& controller, const ModelLibrary& library) {
    return ShadowModelRef::fromKey(controller.shadowModelKey()) && liveRef(controller, library);
}

std::string title(const ShadowModelRef& ref, const ModelLibrary& library) {
    if (const auto choice = ref.choice()) return ModelChoice::title(*choice);
    const std::string name = ref.libraryName()->value();
    const auto card = library.card(name);
    std::string text = card ? card->title() : CaptureNameAdmission::modelOutput(name);
    if (!library.isDownloaded(name)) text += " \u2193";
    return text;
}

void choose(const std::optional<ShadowModelRef>& ref, const ControllerSource& controller, ModelLibrary& library) {
    ControlledController* current = controller();
    if (current == nullptr) return;
    if (!ref) return setShadow(*current, std::nullopt);
    const auto name = ref->libraryName();
    if (!name || library.isDownloaded(name->value())) return setShadow(*current, ref->key());
    library.fetch(name->value(), [controller, key = ref->key()](bool fetched) {
        if (!fetched) return;
        if (ControlledController* later = controller()) setShadow(*later, key);
    });
}

void swap(const ControllerSource& controller, ModelLibrary& library, std::function<void()> chosenByHand,
          std::function<void()> done) {
    const auto finish = [&done] {
        if (done) done();
    };
    ControlledController* current = controller();
    if (current == nullptr) return finish();
    const std::optional<ShadowModelRef> shadow = ShadowModelRef::fromKey(current->shadowModelKey());
    const std::optional<ShadowModelRef> live = liveRef(*current, library);
    if (!shadow || !live) return finish();

    // The comparison stops before the live model changes; the new shadow follows the change.
    setShadow(*current, std::nullopt);
    if (const auto choice = shadow->choice()) {
        current->setRoviroModel(*choice, false);
        setShadow(*current, live->key());
        if (chosenByHand) chosenByHand();
        return finish();
    }
    library.use(shadow->libraryName()->value(),
                [controller, shadowKey = shadow->key(), liveKey = live->key(), chosenByHand = std::move(chosenByHand),
                 done = std::move(done)](bool used) {
                    if (ControlledController* later = controller()) {
                        if (used) {
                            later->setRoviroModel(RoviroModelChoice::trained, true);
                            setShadow(*later, liveKey);
                            if (chosenByHand) chosenByHand();
                        } else {
                            setShadow(*later, shadowKey);
                        }
                    }
                    if (done) done();
                });
}

}  // namespace burlix::ShadowModelChoices
