#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QWidget>

#include <functional>

class KitIconLabel;
class KitLabel;

// A labelled text field of the add-account screen: the label above a kit
// input. The input carries the control's key as its object name.
class AddAccountTextField : public QWidget {
    Q_OBJECT
public:
    AddAccountTextField(const QString& key, const QString& label, const QString& hint, QWidget* parent = nullptr);

    QLineEdit* input() const { return _input; }
    void setLabel(const QString& label);
    QString label() const;
    // Replaces the text only when it differs, so typing keeps its cursor.
    void setText(const QString& text);

private:
    KitLabel* _label;
    QLineEdit* _input;
};

// One line of text cut with an ellipsis to the width it gets; the whole text
// is its tooltip and accessible name.
class AddAccountElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit AddAccountElidedLabel(const QString& key, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return _full; }
    QString shownText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    QString _full;
    KitLabel* _label;
};

// Buttons side by side while they fit, one under the other when they do not.
class AddAccountButtonRow : public QWidget {
    Q_OBJECT
public:
    explicit AddAccountButtonRow(const QString& key, QWidget* parent = nullptr);
    void addButton(QWidget* button);
    QSize minimumSizeHint() const override;
    bool isStacked() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);
    QBoxLayout* _layout;
    QList<QWidget*> _buttons;
};

// One provider card of edit mode: a glyph, a title and a subtitle; tinted
// with its accent, with a stronger border and a check mark while selected.
class AddAccountProviderCard : public QFrame {
    Q_OBJECT
public:
    AddAccountProviderCard(const QString& key, QWidget* glyph, QColor accent, QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& subtitle);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    QString title() const;
    QString subtitle() const;

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _accent;
    KitLabel* _title;
    KitLabel* _subtitle;
    KitIconLabel* _check;
    bool _selected = false;
};

class QScrollArea;
class QVBoxLayout;

// A scrolling face of the page whose content is a centred column at most
// `maxWidth` wide, padded 24; `column` receives the column's layout.
QScrollArea* addAccountScrollingColumn(const QString& key, int maxWidth, QVBoxLayout*& column);

// The letter "G" in Google's brand blue on a light round tile.
QWidget* googleGlyph(int size);
