/*
 * Clicks the repeat and shuffle buttons, and a plain one without states, and records the signals
 * they emit. A click changes the state and emits stateChanged; the named signals come from
 * onStateChanged, which has to be connected or called for them to be heard.
 */
#include "desktop/pages/state_button.h"

#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each click steps to the next state, wrapping at the end; the named signals follow the state
// only where stateChanged is wired to onStateChanged.
TEST(StateButton, ClicksCycleTheStatesAndNameThem)
{
    RepeatStateButton repeat;
    std::vector<std::string> heard;
    QObject::connect(&repeat, &RepeatStateButton::repeatOff, [&] { heard.push_back("off"); });
    QObject::connect(&repeat, &RepeatStateButton::repeatOn, [&] { heard.push_back("on"); });
    QObject::connect(&repeat, &RepeatStateButton::repeatOnce, [&] { heard.push_back("once"); });
    std::vector<int> states;
    QObject::connect(&repeat, &StateButton::stateChanged, [&](int s) { states.push_back(s); });
    repeat.resize(40, 40);
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(&repeat, Qt::LeftButton, {}, QPoint(10, 10));
    // The button starts at state 0 and has three states, so the third of four clicks wraps back to
    // 0.
    EXPECT_EQ(states, (std::vector<int>{1, 2, 0, 1}));
    EXPECT_TRUE(heard.empty()); // not wired by the button itself
    // Connected while the button is at state 1, so the next two clicks reach 2 and 0, heard as
    // "once" and "off".
    QObject::connect(&repeat, &StateButton::stateChanged, &repeat, &RepeatStateButton::onStateChanged);
    QTest::mouseClick(&repeat, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseClick(&repeat, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(heard, (std::vector<std::string>{"once", "off"}));

    ShuffleStateButton shuffle;
    std::vector<std::string> modes;
    QObject::connect(&shuffle, &ShuffleStateButton::shuffleOff, [&] { modes.push_back("off"); });
    QObject::connect(&shuffle, &ShuffleStateButton::shuffleOn, [&] { modes.push_back("on"); });
    QObject::connect(&shuffle, &ShuffleStateButton::shuffleSmart, [&] { modes.push_back("smart"); });
    QObject::connect(&shuffle, &ShuffleStateButton::shuffleLike, [&] { modes.push_back("like"); });
    // The values 4 and -1 lie outside the four states and must emit nothing.
    for (int state : {0, 1, 2, 3, 4, -1})
        shuffle.onStateChanged(state);
    EXPECT_EQ(modes, (std::vector<std::string>{"off", "on", "smart", "like"}));

    // With no states there is nothing to step to: a click emits no change and the state stays 0.
    StateButton empty;
    int changes = 0;
    QObject::connect(&empty, &StateButton::stateChanged, [&] { ++changes; });
    empty.resize(20, 20);
    QTest::mouseClick(&empty, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(empty.currentState(), 0);
}

} // namespace
