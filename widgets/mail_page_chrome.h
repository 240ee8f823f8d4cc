#pragma once

#include <QString>

#include <functional>

class KitPage;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// The title bar of a full page: a back button that closes it and the title.
// Keys "<key>-back" and "<key>-title".
QWidget* mailPageTitleBar(KitPage* page, const QString& title, const QString& key);

// A scrolling column of at most `maxWidth`, centred; its layout is `column`.
QScrollArea* mailPageColumn(const QString& key, int maxWidth, QVBoxLayout*& column);

// F5 on the page runs `refresh`, as pulling its list down does.
void addMailRefreshShortcut(QWidget* page, const std::function<void()>& refresh);
