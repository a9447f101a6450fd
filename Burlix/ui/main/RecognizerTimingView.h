#pragma once
// RecognizerTimingView: the pop page's footer line of how far apart the Roviro and the Korvath
// recogniser hear one pop: "Recognizer timing · 512f", the latest pair and the running average,
// in monospaced digits, one accessibility element with the help as its tooltip.
//
// Main thread only. Follows the controller's timing summary and audio buffer size (refreshing
// once per event-loop turn); the controller is held weakly.
#include <memory>

#include <QWidget>

class QLabel;

namespace burlix {

class BurlixController;
class PublishedAdapter;

class RecognizerTimingView final : public QWidget {
public:
    explicit RecognizerTimingView(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);

    void refresh();
    QLabel* titleLabel() const { return title_; }
    QLabel* latestLabel() const { return latest_; }
    QLabel* averageLabel() const { return average_; }

private:
    std::weak_ptr<BurlixController> controller_;
    PublishedAdapter* adapter_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* latest_ = nullptr;
    QLabel* average_ = nullptr;
};

}  // namespace burlix
