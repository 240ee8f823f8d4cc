#pragma once

// The window's own file dialog (Qt's, not the desktop's) answered at the
// keyboard, as a person does: a path typed into its name field and Return,
// or Escape. The kit opens it without a nested loop, so the test goes on
// while it is open.
//
// The binary that includes this links Qt6::Test.

#include "tests/support/coro.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

namespace filedialogkeys {

// The file dialog once it shows, or null.
inline QFileDialog* opened()
{
    QFileDialog* found = nullptr;
    testutil::waitUntil([&found] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

// A key as the window system delivers it to the dialog: to the completion
// list while that is open over the name field, else to the focused control.
inline void key(QFileDialog* dialog, Qt::Key key)
{
    QTest::keyClick(dialog->windowHandle(), key);
    QApplication::processEvents();
}

// Types `path` where the dialog put the keyboard (its name field), over what
// it suggested, and presses Return.
inline bool choose(QFileDialog* dialog, const QString& path)
{
    const QPointer<QFileDialog> open(dialog);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name || QApplication::focusWidget() != name)
        return false;
    QTest::keyClick(dialog->windowHandle(), Qt::Key_A, Qt::ControlModifier);
    for (const char c : path.toLatin1())
        QTest::keyClick(dialog->windowHandle(), c);
    key(dialog, Qt::Key_Return);
    return testutil::waitUntil([&open] { return !open || !open->isVisible(); });
}

// Escape: the dialog closes with no file.
inline bool cancel(QFileDialog* dialog)
{
    const QPointer<QFileDialog> open(dialog);
    QWidget* at = QApplication::focusWidget();
    if (!at || at->window() != dialog)
        return false;
    key(dialog, Qt::Key_Escape);
    return testutil::waitUntil([&open] { return !open || !open->isVisible(); });
}

}  // namespace filedialogkeys
