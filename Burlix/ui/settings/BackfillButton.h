#pragma once
// BackfillButton: one maintenance job line of the Clips page: the job's button (Stop while it
// runs, except for the two previewed jobs), a small spinner while it runs and its last status
// text. It follows the runner's published state; the page may take over the button's press (the
// previews).
//
// Main thread only. The runner outlives the line.
#include <functional>

#include <QWidget>

#include "Burlix/clips/ClipBackfill.h"

class QProgressBar;
class QPushButton;

namespace burlix {

class PrefNote;
class PublishedAdapter;

class BackfillButton : public QWidget {
public:
    // `disabled` is the page's own condition (none: never).
    BackfillButton(ClipBackfill& runner, ClipBackfill::Job job, std::function<bool()> disabled = {},
                   QWidget* parent = nullptr);

    // Re-reads the runner's state.
    void refresh();

    ClipBackfill::Job job() const { return job_; }
    QPushButton* button() const { return button_; }
    QProgressBar* spinner() const { return spinner_; }
    PrefNote* note() const { return note_; }
    // Replaces what a press of the (non-Stop) button does; by default it starts the job.
    std::function<void()> pressed;

private:
    ClipBackfill& runner_;
    ClipBackfill::Job job_;
    std::function<bool()> disabled_;
    QPushButton* button_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    PrefNote* note_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

}  // namespace burlix
