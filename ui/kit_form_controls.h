#pragma once

#include "ui/kit_icons.h"

#include <QFrame>
#include <QPlainTextEdit>
#include <QWidget>

class KitIconButton;
class KitLabel;
class QVariantAnimation;

// The controls of forms: a text area that grows with its text, an
// indeterminate progress bar and a removable chip. Each follows the kit's
// theme by itself.

// A filled multi-line plain-text field that is as tall as its text, between
// a least and a most number of visible lines; past the most it scrolls.
class KitTextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    KitTextArea(int minimumLines, int maximumLines, QWidget* parent = nullptr);
    int visibleLines() const { return _shownLines; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitToText();
    int _minimumLines;
    int _maximumLines;
    int _shownLines = 0;
};

// A thin bar whose stripe runs across while something is under way.
class KitLinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit KitLinearProgress(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {200, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* _animation;
    double _phase = 0.2;
};

// A chip that names something the user added (a file) with a remove button.
class KitInputChip : public QFrame {
    Q_OBJECT
public:
    // `detail` is shown muted after the label (a size); may be empty.
    KitInputChip(const QString& label, const QString& detail, KitIcon icon, QWidget* parent = nullptr);
    KitIconButton* removeButton() const { return _remove; }

Q_SIGNALS:
    void removeRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString _label;
    KitLabel* _name;
    KitIconButton* _remove;
};
