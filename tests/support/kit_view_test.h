#pragma once

// The fixture of tests that build the kit's views: the built assets, no
// animation, and the default theme again afterwards.

#include "core/app_assets.h"
#include "data/appearance/mail_appearance.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"

#include <gtest/gtest.h>

class KitViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
    }
    void TearDown() override { KitTheme::instance().apply(MailAppearance{}); }
};
