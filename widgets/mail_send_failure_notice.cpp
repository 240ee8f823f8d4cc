#include "widgets/mail_send_failure_notice.h"

#include "core/errors.h"
#include "data/mail/service/friendly_mail_error.h"

UiSnackBar mailSendFailureNotice(std::exception_ptr failure, const QString& prefix)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MailDeliveryUncertainException&) {
        // "Not sent" in front of it would contradict a message that may have gone.
        return UiSnackBar{.text = friendlyMailError(failure), .duration = std::chrono::milliseconds(0),
                          .objectName = QStringLiteral("mail-delivery-uncertain")};
    } catch (...) {
        return UiSnackBar{.text = prefix + friendlyMailError(failure)};
    }
}
