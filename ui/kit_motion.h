#pragma once

#include <QCoroTask>

#include <chrono>

class QAbstractAnimation;

// How long the kit's transitions take. Tests set the scale to 0: transitions
// then end at once, but still after the event loop has turned, so code that
// awaits a closing transition behaves the same.
class KitMotion {
public:
    KitMotion() = delete;

    static void setScale(double scale);
    static double scale();
    static int duration(int milliseconds);

    // Starts the animation and completes when it has finished (or was stopped).
    static QCoro::Task<void> run(QAbstractAnimation* animation);
};
