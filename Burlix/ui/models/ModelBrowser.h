#pragma once
// ModelBrowser: two panes 360 points high. On the left every model the user can run, in date
// sections, with marks for the live one, held ones and those not downloaded; on the right the
// selected model's detail and the one action, "Use" or "Download and Use", which goes through
// `ModelListing::use` and then tells the newest-model follower. It only reads the controller's
// live model, the library and the usage ledger, and redraws whenever any of them publishes.
// What it shows is `ModelBrowserModel`'s; the widgets are built once and refreshed under
// QSignalBlocker.
//
// Main thread only.
#include <functional>
#include <memory>

#include <QWidget>

#include "Burlix/views/ModelBrowserModel.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace burlix {

class BurlixController;
class ControlledController;
class ModelLibrary;
class ModelUsage;
class PublishedAdapter;

class ModelBrowser final : public QWidget {
public:
    // `usage` may be null (no usage block). `chosenByHand` runs once a pick has made a model live.
    ModelBrowser(std::shared_ptr<BurlixController> controller, std::shared_ptr<ModelLibrary> library,
                 std::shared_ptr<ModelUsage> usage, std::function<void()> chosenByHand, QWidget* parent = nullptr);
    ~ModelBrowser() override;

    // Re-reads everything shown.
    void refresh();
    // Selects the row of `id`, as a click would.
    void select(const std::string& id);
    const ModelBrowserModel& model() const { return model_; }
    QListWidget* list() const { return list_; }

    // "Now" for dates and sections; the system clock by default.
    const Clock* clock = &Clock::system();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildDetail();
    void showDetail(const ModelBrowserModel::Detail* detail);
    void useSelected();

    std::shared_ptr<BurlixController> controller_;
    std::shared_ptr<ModelLibrary> library_;
    std::shared_ptr<ModelUsage> usage_;
    std::function<void()> chosenByHand_;
    std::shared_ptr<ControlledController> controlled_;  // outlives a pick still downloading
    ModelBrowserModel model_;

    QListWidget* list_ = nullptr;
    QScrollArea* detailArea_ = nullptr;
    QWidget* detail_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* metadata_ = nullptr;
    QLabel* live_ = nullptr;
    QPushButton* use_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* hold_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* usageBlock_ = nullptr;
    QLabel* usageLines_ = nullptr;
    QWidget* soundsBlock_ = nullptr;
    QLabel* sounds_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

}  // namespace burlix
