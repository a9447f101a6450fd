#pragma once
// Published values and change notices: the observable state of objects that live on one thread
// (the main actor, in practice). The interface adapts them to its own signals.
//
// `Published<T>` holds a value and tells its subscribers of every assignment, also when the
// value does not change. `ChangeNotice` is a bare signal an object sends when it says so.
// Subscribers run synchronously inside `set` or `send`, in the order they subscribed; one may
// subscribe or unsubscribe others (itself included) while it runs: a subscriber removed during a
// delivery is not called after its removal, one added is called from the next delivery on.
//
// A published value may carry a change counter: a label ("Type.property") that a process-wide
// registry of counters (the CPU ledger) turns into a counter on the first assignment. Every
// assignment, also of an equal value, adds one to it after the subscribers have heard of it.
// A value may also carry an effect, the owner's own step that runs after the count on every
// assignment, whoever makes it (a view binding included), and sees the value it replaced.
//
// Not thread-safe: every member is called on the owner's thread. The counters themselves are
// atomic, since the registry reads them from its own queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace burlix {

// One change counter, owned by a registry that keeps it for the whole process.
struct PublicationCounter {
    void* counter = nullptr;
    void (*increment)(void* counter) noexcept = nullptr;
    void add() const noexcept { increment(counter); }
};

// Where published values find their counters. Implemented over the CPU ledger by the
// application; a lookup registers the label at 0 on first use and returns the same counter for
// the same label ever after. Safe from any thread.
class PublicationCounters {
public:
    virtual ~PublicationCounters() = default;
    virtual PublicationCounter counter(std::string_view label) = 0;
};

template <typename... Arguments>
class Signal {
public:
    using Token = std::uint64_t;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Token subscribe(std::function<void(const Arguments&...)> subscriber) {
        const Token token = nextToken_++;
        subscribers_.push_back({token, std::make_shared<std::function<void(const Arguments&...)>>(std::move(subscriber))});
        return token;
    }

    void unsubscribe(Token token) {
        std::erase_if(subscribers_, [token](const Entry& entry) { return entry.token == token; });
    }

    void send(const Arguments&... arguments) const {
        const std::vector<Entry> snapshot = subscribers_;
        for (const Entry& entry : snapshot) {
            if (!isSubscribed(entry.token)) continue;
            (*entry.subscriber)(arguments...);
        }
    }

private:
    struct Entry {
        Token token;
        std::shared_ptr<std::function<void(const Arguments&...)>> subscriber;
    };
    bool isSubscribed(Token token) const {
        for (const Entry& entry : subscribers_) {
            if (entry.token == token) return true;
        }
        return false;
    }

    std::vector<Entry> subscribers_;
    Token nextToken_ = 1;
};

using ChangeNotice = Signal<>;

template <typename T>
class Published {
public:
    using Token = typename Signal<T>::Token;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    // Counted: `label` must outlive the value (a literal, in practice); `counters` too.
    Published(T initial, std::string_view label, PublicationCounters& counters)
        : value_(std::move(initial)), label_(label), counters_(&counters) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Stores `value`, tells every subscriber, counts the change, then runs the effect with the
    // value replaced; all of it whether or not the value changed. The effect may assign again.
    void set(T value) {
        if (!effect_) {
            value_ = std::move(value);
            changed_.send(value_);
            count();
            return;
        }
        T old = std::exchange(value_, std::move(value));
        changed_.send(value_);
        count();
        // The effect may replace itself or assign again; run a copy that stays alive.
        const auto effect = effect_;
        (*effect)(old);
    }

    // Gives the value without telling subscribers, counting or running the effect: for the
    // owner's own construction, before anyone can observe it.
    void initialize(T value) { value_ = std::move(value); }

    // Installs the owner's effect (replacing any earlier one); none by default.
    void setEffect(std::function<void(const T& old)> effect) {
        effect_ = effect ? std::make_shared<std::function<void(const T&)>>(std::move(effect)) : nullptr;
    }

    // The label of the change counter; empty for a value that counts nothing.
    std::string_view label() const { return label_; }

    Token subscribe(std::function<void(const T&)> subscriber) { return changed_.subscribe(std::move(subscriber)); }
    void unsubscribe(Token token) { changed_.unsubscribe(token); }

private:
    void count() {
        if (counters_ == nullptr) return;
        if (!counter_) counter_ = counters_->counter(label_);
        counter_->add();
    }

    T value_;
    Signal<T> changed_;
    std::string_view label_;
    PublicationCounters* counters_ = nullptr;
    std::optional<PublicationCounter> counter_;  // looked up on the first assignment
    std::shared_ptr<std::function<void(const T&)>> effect_;
};

}  // namespace burlix
