/*
 * Offers the print styles as rows of a choice sheet and turns the chosen row back into its style,
 * with the style's name as the key in both directions.
 */
#include "widgets/choose_mail_pdf_style.h"

QCoro::Task<std::optional<MailPdfStyle>> chooseMailPdfStyle(UiPort& ui)
{
    UiChoiceRequest request{.heading = QStringLiteral("Choose an email print style"),
                            .text = QStringLiteral("Used for printing or saving a PDF"),
                            .objectName = QStringLiteral("print-style-chooser")};
    for (MailPdfStyle style : kMailPdfStyles)
        request.entries.append(UiChoiceEntry{.value = mailPdfStyleName(style),
                                             .label = mailPdfStyleLabel(style),
                                             .subtitle = mailPdfStyleDescription(style),
                                             .icon = QStringLiteral("description"),
                                             .objectName = QStringLiteral("print-style-") + mailPdfStyleName(style)});
    const std::optional<QString> chosen = co_await ui.choose(std::move(request));
    // Names must differ between styles, as the first match wins. A closed sheet leaves chosen
    // empty, which equals no name, so the loop falls through to none.
    for (MailPdfStyle style : kMailPdfStyles) {
        if (chosen == mailPdfStyleName(style))
            co_return style;
    }
    co_return std::nullopt;
}
