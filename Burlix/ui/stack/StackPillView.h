#pragma once
// StackPillView: the collapsed catch-up stack, a 118 × 30 capsule that says how many cards wait.
// A click expands the stack, a press that wanders more than 3 points drags it, a right click asks
// for the stack's menu. CornerPickerView: the menu's two-by-two grid of miniature screens in
// which a click picks the stack's corner.
//
// Main thread only.
#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/VerdictCardFace.h"

class QVariantAnimation;

namespace burlix {

class StackPillView final : public QWidget {
public:
    explicit StackPillView(QWidget* parent = nullptr);
    ~StackPillView() override;

    void setCount(std::size_t count);
    std::size_t count() const { return count_; }
    // A short spring of the pill's scale, from 1.12 back to 1.
    void bump();
    double scale() const { return scale_; }

    std::function<void()> onClick;
    std::function<void(VerdictCardFace::StackDrag)> onDrag;
    std::function<void(QPoint)> onMenu;
    std::optional<QPointF> pointerAt;  // as the card's

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void apply(const VerdictCardFace::PillPresses::Outcome& outcome);

    std::size_t count_ = 0;
    VerdictCardFace::PillPresses presses_;
    double scale_ = 1;
    QPointer<QVariantAnimation> motion_;
};

class CornerPickerView final : public QWidget {
public:
    CornerPickerView(CatchUpCorner current, std::function<void(CatchUpCorner)> onPick, QWidget* parent = nullptr);

    std::optional<CatchUpCorner> hovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    const CatchUpCorner current_;
    const std::function<void(CatchUpCorner)> onPick_;
    std::optional<CatchUpCorner> hovered_;
};

}  // namespace burlix
