#pragma once

#include "data/automation/mail_smart_preferences.h"
#include "data/mail/records/mail_item.h"

#include <QColor>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class MailHomeController;

// What a tile shows of its message.
struct MailTileContent {
    QString avatarLetter;
    QColor avatarColor;
    QString sender;
    QString time;      // the formatted local time, else the stored time text
    QString subject;   // "(No subject)" when empty
    QString preview;   // white space collapsed
    QString badge;     // "<n> replies", or empty
    bool unread = false;
    bool starred = false;
    bool checked = false;      // in the selection: a check-circle
    bool highlighted = false;  // previewed or selected
    QString accessibleName;
    std::optional<QString> code;  // the one-time code the chip copies (found by the row's maker)

    static MailTileContent of(const MailItem& message, int count, bool selected, bool inSelection);
};

// How a list lays out its tiles.
struct MailTileListStyle {
    bool compactTiles = false;
    bool swipe = false;
    int maxWidth = 0;  // 0: the whole width
    int spacing = 7;   // between two rows
    QMargins padding;  // around all rows; the bottom lets the last row scroll clear
    friend bool operator==(const MailTileListStyle&, const MailTileListStyle&) = default;
};

// One conversation of a message list, ready to show: made on a worker
// thread, so that threading, the search and the one-time code finder never
// hold the UI thread.
struct MailListRow {
    QString key;                   // the latest message's identity
    MailItem message;              // the conversation's latest message
    QList<MailItem> conversation;  // oldest first
    MailTileContent content;       // without the highlight and the check
    quint64 version = 0;           // changes whenever anything the tile shows does
    bool codeSought = false;       // content.code holds what the message has
};
using MailListRows = std::shared_ptr<const QList<MailListRow>>;

// What the home screen's lists show of the controller's state.
struct MailListDigest {
    MailListRows rows;             // the smart view and the search text applied
    MailListRows searchRows;       // the search text alone: the narrow layout's inline search
    int allConversations = 0;      // of the whole loaded folder, before either filter
    bool codesLeft = false;        // rows past the first have not had their codes sought yet
};

// Makes the lists' rows from the controller's state on a worker thread, one
// run at a time; a request made while one runs replaces any waiting one, so
// only the newest state is made next. `ready` follows each finished run that
// no newer request has overtaken. A run looks for one-time codes (an HTML
// parse each) in the first rows of each list first: `ready` comes once with
// those, and again when the rest have theirs. The rest are sought once a list
// has drawn the first rows (`drawn`), or a second after they came: on every
// core beside that first paint, they held it back.
class MailListRowsProducer : public QObject {
    Q_OBJECT
public:
    explicit MailListRowsProducer(QObject* parent = nullptr);
    ~MailListRowsProducer() override;

    // The rows for `home`'s state; nothing when that is what was last asked.
    // `search`: the inline search's rows too.
    void request(const MailHomeController& home, bool search);
    // While held, a request is recorded (current() tells it) but its run waits
    // for the release: the workers making rows would otherwise allocate beside
    // the UI thread building widgets, from the same heap.
    void hold();
    void release();
    // A list is drawing the rows handed over: the rest's codes may be sought.
    void drawn();
    // The newest rows made; empty lists before the first run ends.
    const MailListDigest& digest() const { return _digest; }
    // The digest is the one of the last request.
    bool current() const { return _current; }
    // Runs not yet ended, of every producer (tests wait for 0).
    static int running();

Q_SIGNALS:
    void ready();

private:
    struct Input;
    struct Work;
    void startNext();
    void run(Input input, bool allCodes);
    void dropRest();
    void seekRest();

    std::shared_ptr<Work> _work;
    std::unique_ptr<Input> _asked;    // the last request
    std::unique_ptr<Input> _waiting;  // to run after the running one
    std::unique_ptr<Input> _rest;     // a run whose rows came, its other codes not yet sought
    QTimer* _restTimer = nullptr;
    bool _restDue = false;            // drawn while held
    bool _running = false;
    bool _held = false;
    bool _current = false;
    MailListDigest _digest;
};
