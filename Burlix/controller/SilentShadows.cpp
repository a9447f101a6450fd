#include "Burlix/controller/SilentShadows.h"

#include <utility>

#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// The native worker behind a silent shadow.
class NativeSilentShadowWorker final : public SilentShadowWorker {
public:
    explicit NativeSilentShadowWorker(CPULedger::Bucket bucket) : worker_(bucket) {}

    void process(std::span<const float> samples, double capturedAt) override { worker_.processCopy(samples, capturedAt); }
    void closeMailbox() override { worker_.mailbox().close(); }
    void stop() override { worker_.stop(); }
    void setPowerScale(float scale) override { worker_.setPowerScale(scale); }
    void setRoomRelativeDip(bool roomRelative) override { worker_.setRoomRelativeDip(roomRelative); }
    void setEnabled(bool enabled) override { worker_.setEnabled(enabled); }
    void update(const RoviroRecognizerSettings& settings) override { worker_.update(settings); }
    void update(const RoviroSoundMap<RoviroSoundSettings>& soundSettings) override { worker_.update(soundSettings); }
    void setCluckEnabled(bool enabled) override { worker_.setCluckEnabled(enabled); }
    void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) override {
        worker_.setModelLoader(std::move(loader));
    }
    void configure(NativeRoviroProcessingWorker::Configuration configuration) override {
        worker_.configure(std::move(configuration));
    }
    void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) override {
        worker_.setComparison(generation, std::move(callbacks));
    }

private:
    NativeRoviroProcessingWorker worker_;
};

constexpr std::string_view storedKey = "silentShadowModels";

}  // namespace

std::unique_ptr<SilentShadowWorker> SilentShadowWorker::native(CPULedger::Bucket bucket) {
    return std::make_unique<NativeSilentShadowWorker>(bucket);
}

bool SilentShadowStore::isUsableKey(std::string_view key) {
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view kind = key.substr(0, colon);
    const std::string_view rest = key.substr(colon + 1);
    if (kind == "builtin") {
        const std::optional<RoviroModelChoice> choice = fromRawValue<RoviroModelChoice>(rest);
        return choice && *choice != RoviroModelChoice::trained;
    }
    if (kind == "library") return RawModelName::make(rest).has_value();
    return false;
}

std::vector<std::string> SilentShadowStore::load(const UserDefaults& defaults) {
    std::vector<std::string> keys;
    const std::optional<UserDefaults::Value::Array> stored = defaults.array(storedKey);
    if (!stored) return keys;
    for (const auto& item : *stored) {
        const std::string* key = item.string();
        if (key != nullptr && isUsableKey(*key)) keys.push_back(*key);
    }
    return keys;
}

std::string SilentShadow::cpuIdentity(const ShadowModelRef& ref) {
    if (const std::optional<RawModelName> name = ref.libraryName()) {
        return "library:" + CaptureNameAdmission::modelOutput(name->value());
    }
    return ref.key();
}

SilentShadow::SilentShadow(ShadowModelRef model,
                           const std::function<std::unique_ptr<SilentShadowWorker>(CPULedger::Bucket)>& makeWorker,
                           std::shared_ptr<Executor> pairingQueue, std::shared_ptr<Executor> deliveryQueue)
    : ref(std::move(model)),
      labels(ref.labels()),
      calibration(ref.calibration()),
      ownPairingQueue_(pairingQueue ? nullptr
                                    : std::make_unique<SerialQueue>(std::string(Bundle::identifier) +
                                                                    ".silent-shadow-pairing")),
      comparator(ShadowComparator::make(pairingQueue ? std::move(pairingQueue) : ownPairingQueue_->executor(),
                                        deliveryQueue ? std::move(deliveryQueue) : MainActor::executor())),
      worker((makeWorker ? makeWorker : SilentShadowWorker::native)(
          CPULedger::shared().shadowBucket(cpuIdentity(ref)))) {}

SilentShadow::~SilentShadow() = default;

SilentShadowSet::SilentShadowSet(Environment environment)
    : environment_(std::move(environment)), shadows_(std::make_shared<const Shadows>()) {}

SilentShadowSet::~SilentShadowSet() { stopAll(); }

std::shared_ptr<SilentShadow> SilentShadowSet::make(const ShadowModelRef& ref) const {
    return std::make_shared<SilentShadow>(ref, environment_.makeWorker, environment_.pairingQueue,
                                          environment_.deliveryQueue);
}

SilentShadowSet::List SilentShadowSet::snapshot() const {
    std::lock_guard guard(lock_);
    return shadows_;
}

SilentShadowSet::Shadows SilentShadowSet::all() const { return *snapshot(); }

void SilentShadowSet::replace(Shadows shadows) {
    List next = std::make_shared<const Shadows>(std::move(shadows));
    List previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(shadows_, std::move(next));
        empty_.store(shadows_->empty(), std::memory_order_release);
    }
    retired_.push_back(std::move(previous));
    // Only this list holds what no snapshot holds any more.
    std::erase_if(retired_, [](const List& list) { return list.use_count() == 1; });
}

void SilentShadowSet::retire(SilentShadow& shadow) {
    shadow.comparator->reset();
    shadow.worker->closeMailbox();
    shadow.worker->stop();
    shadow.enabled = false;
    shadow.configured = false;
}

void SilentShadowSet::process(std::span<const float> samples, double capturedAt) {
    if (empty_.load(std::memory_order_acquire)) return;
    const List shadows = snapshot();
    for (const std::shared_ptr<SilentShadow>& shadow : *shadows) shadow->worker->process(samples, capturedAt);
}

void SilentShadowSet::closeMailboxes() {
    for (const std::shared_ptr<SilentShadow>& shadow : *snapshot()) {
        shadow->worker->closeMailbox();
        shadow->enabled = false;
        shadow->configured = false;
    }
}

void SilentShadowSet::stopAll() {
    for (const std::shared_ptr<SilentShadow>& shadow : *snapshot()) shadow->worker->stop();
}

void SilentShadowSet::setPowerScale(float scale) {
    for (const std::shared_ptr<SilentShadow>& shadow : *snapshot()) shadow->worker->setPowerScale(scale);
}

void SilentShadowSet::setRoomRelativeDip(bool roomRelative) {
    for (const std::shared_ptr<SilentShadow>& shadow : *snapshot()) shadow->worker->setRoomRelativeDip(roomRelative);
}

}  // namespace burlix
