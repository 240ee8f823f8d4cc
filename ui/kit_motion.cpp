/*
 * Scales transition times by one process-wide factor and lets a coroutine wait until an animation
 * ends.
 */
#include "ui/kit_motion.h"

#include "core/async.h"

#include <QAbstractAnimation>
#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <cmath>

namespace {
double g_scale = 1.0;
}

void KitMotion::setScale(double scale) { g_scale = scale < 0 ? 0 : scale; }
double KitMotion::scale() { return g_scale; }
// At scale 0.5, 150 becomes 75.
int KitMotion::duration(int milliseconds) { return int(std::lround(milliseconds * g_scale)); }

QCoro::Task<void> KitMotion::run(QAbstractAnimation* animation)
{
    QPointer<QAbstractAnimation> guard(animation);
    if (!animation || animation->totalDuration() <= 0) {
        if (animation) {
            animation->setCurrentTime(animation->totalDuration() < 0 ? 0 : animation->totalDuration());
        }
        co_await sleep(std::chrono::milliseconds(0));
        co_return;
    }
    animation->start();
    // start() may already have ended or deleted the animation; waiting then for a finished signal
    // that has passed would never end.
    if (guard && animation->state() != QAbstractAnimation::Stopped)
        co_await qCoro(animation, &QAbstractAnimation::finished);
}
