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
// Not thread-safe: every member is called on the owner's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace burlix {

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
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Stores `value`, then tells every subscriber, whether or not it changed.
    void set(T value) {
        value_ = std::move(value);
        changed_.send(value_);
    }

    Token subscribe(std::function<void(const T&)> subscriber) { return changed_.subscribe(std::move(subscriber)); }
    void unsubscribe(Token token) { changed_.unsubscribe(token); }

private:
    T value_;
    Signal<T> changed_;
};

}  // namespace burlix
