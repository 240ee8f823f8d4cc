#pragma once

// Messages that are mostly nesting, for the MIME depth guard's tests and
// benchmark: `levels` containers one inside the other around one text part.

#include <QByteArray>

namespace nestedmime {

enum class Container { multipart, message, digest };

// A text part first in every multipart, when `shallowText` is set, gives the
// message a body above the nesting.
inline QByteArray message(int levels, Container container = Container::multipart, bool shallowText = false)
{
    QByteArray raw = "From: Ann <ann@example.org>\r\nSubject: Nested\r\n";
    const auto boundary = [](int i) { return "b" + QByteArray::number(i); };
    for (int i = 0; i < levels; ++i) {
        const QByteArray b = boundary(i);
        switch (container) {
        case Container::multipart:
            raw += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
            if (shallowText && i == 0)
                raw += "Content-Type: text/plain\r\n\r\nShallow text\r\n--" + b + "\r\n";
            break;
        case Container::message:
            raw += "Content-Type: message/rfc822\r\n\r\nSubject: Level " + QByteArray::number(i + 1) + "\r\n";
            break;
        case Container::digest:
            // Each digest holds one message, unnamed, whose part is the next digest.
            raw += "Content-Type: multipart/digest; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n\r\n";
            break;
        }
    }
    raw += "Content-Type: text/plain\r\n\r\nDeep text";
    if (container != Container::message)
        for (int i = levels - 1; i >= 0; --i)
            raw += "\r\n--" + boundary(i) + "--\r\n";
    return raw;
}

}  // namespace nestedmime
