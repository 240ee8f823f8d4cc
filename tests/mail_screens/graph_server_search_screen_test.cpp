// The server search screen's controller on a Graph account, against a local
// folder that answers searches as Graph does: a search by sender comes back
// without a count, a filter alone with one.

#include "tests/mail/graph_search_stand_in.h"
#include "tests/mail/graph_service_fixture.h"
#include "tests/support/scripted_ui_port.h"
#include "widgets/mail_server_search_controller.h"

#include <memory>

namespace {

class GraphSearchScreen : public GraphServiceTest {
protected:
    void SetUp() override
    {
        GraphServiceTest::SetUp();
        dynamic = [this](const LocalHttpsRequest& request, const QString&) { return folder.reply(request, origin()); };
        // 45 messages from Ann, 30 of them unread, and 12 read ones from Bob.
        for (int n = 0; n < 57; ++n) {
            const bool ann = n < 45;
            folder.messages.append({.id = QStringLiteral("m%1").arg(n),
                                    .from = ann ? QStringLiteral("ann@example.org") : QStringLiteral("bob@example.org"),
                                    .subject = QStringLiteral("Note %1").arg(n),
                                    .received = DateTime::fromMicrosecondsSinceEpoch(
                                        DateTime::utc(2024, 6, 30).microsecondsSinceEpoch() - n * 3'600'000'000LL),
                                    .isRead = !ann || n % 3 == 0});
        }
    }

    std::unique_ptr<MailServerSearchController> screen()
    {
        MailServerSearchPageArguments arguments{graphAccount(), QStringLiteral("INBOX"),
                                                std::make_shared<const CpanelMailService>(service()), {}};
        return std::make_unique<MailServerSearchController>(std::move(arguments), &ui);
    }

    GraphSearchStandIn folder;
    ScriptedUiPort ui;
};

TEST_F(GraphSearchScreen, AnUncountedSearchShowsWhatItFoundAndPagesOn)
{
    auto controller = screen();
    controller->setFrom(QStringLiteral("ann"));
    runTask(controller->search());
    EXPECT_EQ(controller->state().error, std::nullopt);
    EXPECT_EQ(controller->summary(), QStringLiteral("20 shown"));
    EXPECT_TRUE(controller->showsLoadNext());
    runTask(controller->search(true));
    EXPECT_EQ(controller->summary(), QStringLiteral("40 shown"));
    EXPECT_TRUE(controller->showsLoadNext());
    runTask(controller->search(true));
    EXPECT_EQ(controller->summary(), QStringLiteral("45 shown"));
    EXPECT_FALSE(controller->showsLoadNext());
    EXPECT_EQ(controller->state().results.size(), 45);
    EXPECT_EQ(controller->state().results.back().remoteId(), QStringLiteral("m44"));

    // Ann's unread ones: the search goes alone, the read state applies here.
    controller->setReadFilter(true);
    runTask(controller->search());
    EXPECT_EQ(controller->state().error, std::nullopt);
    EXPECT_EQ(controller->summary(), QStringLiteral("20 shown"));
    runTask(controller->search(true));
    EXPECT_EQ(controller->summary(), QStringLiteral("30 shown"));
    EXPECT_FALSE(controller->showsLoadNext());

    // A filter alone is counted by the server, and the count is shown.
    controller->setFrom(QString());
    runTask(controller->search());
    EXPECT_EQ(controller->summary(), QStringLiteral("20 shown \u00b7 30 server matches"));
    EXPECT_TRUE(controller->showsLoadNext());
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

}  // namespace
