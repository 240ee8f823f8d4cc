// Row lists given to one message list model in turn, repeated keys
// included, as a server that lists a message twice makes them: after each,
// the model holds what a fresh model of the same rows holds (each key once,
// at its first place, every row in the rows given last), and its signals
// told a view every change.
//
// Input, a step at a time: a byte whose low four bits are the number of
// rows, bit 4 a load-more row, bit 5 a previewed key; a byte per row (low
// four bits its key, high four bits its content); the previewed key's byte
// when there is one; two bytes of selected keys.
#include "main/mail_tile_list_model.h"
#include "tests/support/mail_tile_list_check.h"

#include <QAbstractItemModelTester>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

QString keyOf(uint8_t byte) { return QStringLiteral("INBOX|7|%1").arg(byte & 15); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MailTileListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    MailTileListMirror mirror(model);
    size_t at = 0;
    const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t head = next();
        auto rows = std::make_shared<QList<MailListRow>>();
        for (int i = 0; i < (head & 15); ++i) {
            const uint8_t byte = next();
            MailListRow row;
            row.key = keyOf(byte);
            row.content.unread = (byte & 16) != 0;
            row.content.accessibleName = row.key + QString::number(byte >> 4);
            row.version = byte >> 4;
            rows->append(std::move(row));
        }
        const QString preview = (head & 32) ? keyOf(next()) : QString();
        const int mask = next() | (next() << 8);
        QSet<QString> selection;
        for (int key = 0; key < 16; ++key) {
            if (mask & (1 << key))
                selection.insert(keyOf(uint8_t(key)));
        }
        const std::optional<MailLoadMoreRow> loadMore =
            (head & 16) ? std::optional(MailLoadMoreRow{QStringLiteral("Load more emails")}) : std::nullopt;

        mirror.remember();
        const MailTileListModel::Applied applied = model.apply(rows, preview, selection, loadMore);
        const QString difference = mailTileListDifference(model, mirror, applied, rows, preview, selection, loadMore);
        if (!difference.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(difference));
            __builtin_trap();
        }
    }
    return 0;
}
