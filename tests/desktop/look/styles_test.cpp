// The style sheets: every one parses, the composed ones are their base plus their extras, and
// the breadcrumb state table picks the first state that holds.
#include "desktop/look/colours.h"
#include "desktop/look/styles.h"
#include "support/desktop/qt_print.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QWizard>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A Qt message handler is a plain function and cannot capture anything, so the list it fills is a
// static shared with the tests. It keeps its entries between uses, and whoever reads it has to
// clear it first.
QStringList& parse_warnings()
{
    static QStringList seen;
    return seen;
}

// Keeps only the complaints about style sheets. Other Qt messages are dropped while this handler
// is installed, so it should stay in place no longer than needed.
void collect_parse_warnings(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("Could not parse")))
        parse_warnings() << message;
}

// Gives every widget type the same function signature, so that the table below can hold a maker
// for each sheet as a plain function pointer.
template <class Widget>
std::unique_ptr<QWidget> make()
{
    return std::make_unique<Widget>();
}

// Qt does not return an error for a bad style sheet; it only logs a warning. The test therefore
// catches the log while each sheet is applied to a widget of a fitting type and painted.
TEST(Styles, EveryStyleAppliesWithoutAParseWarning)
{
    using look_maker = std::unique_ptr<QWidget> (*)();
    // The sheets are held by reference, so each row looks at the program's own string. A new sheet
    // needs a row here with a widget type that its selectors match, otherwise its rules are never
    // applied.
    const struct
    {
        const char* name;
        const QString& sheet;
        look_maker widget;
    } cases[] = {
        {"wizard title", look::wizard_title_style, make<QLabel>},
        {"wizard text", look::wizard_text_style, make<QLabel>},
        {"line edit", look::line_edit_style, make<QLineEdit>},
        {"check box", look::check_box_style, make<QCheckBox>},
        {"link button", look::link_button_style, make<QPushButton>},
        {"wizard", look::wizard_style, make<QWizard>},
        {"form title", look::form_title_style, make<QLabel>},
        {"form text", look::form_text_style, make<QLabel>},
        {"error", look::error_style, make<QLabel>},
        {"line edit label", look::line_edit_label_style, make<QLineEdit>},
        {"accept check box", look::accept_check_box_style, make<QCheckBox>},
        {"forgot button", look::forgot_button_style, make<QPushButton>},
        {"terms button", look::terms_button_style, make<QPushButton>},
        {"wizard button", look::wizard_button_sheet, make<QPushButton>},
        {"breadcrumb bar", look::breadcrumb_bar_sheet, make<QFrame>},
        {"breadcrumb row", look::breadcrumb_row_sheet, make<QWidget>},
        {"main menu", look::main_menu_sheet, make<QListView>},
        {"main menu dummy", look::main_menu_dummy_sheet, make<QWidget>},
        {"list page", look::list_page_sheet, make<QListView>},
        {"bottom view", look::bottom_view_sheet, make<QFrame>},
        {"bottom button label", look::bottom_button_label_sheet, make<QLabel>},
        {"transparent background", look::transparent_background_sheet, make<QLabel>},
        {"sync info", look::sync_info_sheet, make<QFrame>},
        {"sync animation label", look::sync_animation_label_sheet, make<QLabel>},
        {"sync text label", look::sync_text_label_sheet, make<QLabel>},
        {"title bar", look::title_bar_sheet, make<QWidget>},
        {"title label", look::title_label_sheet, make<QLabel>},
        {"minimize", look::title_bar_minimize_sheet, make<QPushButton>},
        {"maximize", look::title_bar_maximize_sheet, make<QPushButton>},
        {"close", look::title_bar_close_sheet, make<QPushButton>},
        {"menu button", look::title_bar_menu_button_sheet, make<QPushButton>},
        {"breadcrumb last", look::breadcrumb_last_look.style, make<QFrame>},
        {"breadcrumb down", look::breadcrumb_down_look.style, make<QFrame>},
        {"breadcrumb over", look::breadcrumb_over_look.style, make<QFrame>},
        {"player view", look::player_view_sheet, make<QFrame>},
        {"control view", look::control_view_sheet, make<QFrame>},
        {"position slider", look::position_slider_sheet, make<QSlider>},
        {"timer", look::timer_widget_sheet, make<QFrame>},
        {"song info button", look::song_info_button_sheet, make<QFrame>},
        {"song info song", look::song_info_song_sheet, make<QFrame>},
        {"song info artist and album", look::song_info_artist_album_sheet, make<QFrame>},
        {"playlist splitter", look::playlist_splitter_sheet, make<QSplitter>},
        {"search top", look::search_top_sheet, make<QFrame>},
        {"identify view", look::identify_view_sheet, make<QFrame>},
        {"center widget", look::center_widget_sheet, make<QFrame>},
        {"circle widget", look::circle_widget_sheet, make<QFrame>},
        {"details view", look::details_view_sheet, make<QFrame>},
        {"not recognized", look::not_recognized_label_sheet, make<QLabel>},
        {"history button", look::history_button_sheet, make<QFrame>},
        {"history button pressed", look::history_button_pressed_sheet, make<QFrame>},
        {"history text", look::history_text_sheet, make<QLabel>},
        {"history text pressed", look::history_text_pressed_sheet, make<QLabel>},
        {"history picture", look::history_picture_sheet, make<QFrame>},
        {"storage dialog", look::storage_dialog_sheet, make<QDialog>},
        {"storage dialog label", look::storage_dialog_label_sheet, make<QLabel>},
    };
    parse_warnings().clear();
    // The former handler is kept and put back after the loop. The checks in between are EXPECT and
    // not ASSERT: an early return would leave this handler installed for the tests that follow.
    const QtMessageHandler previous = qInstallMessageHandler(collect_parse_warnings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.sheet.isEmpty());
        std::unique_ptr<QWidget> widget = c.widget();
        widget->resize(200, 60);
        widget->setStyleSheet(c.sheet);
        // The widget is never shown, so the polishing that normally comes with showing has to be
        // asked for.
        widget->ensurePolished();
        (void)widget->grab(); // paints with the sheet, reaching every rule
        EXPECT_TRUE(parse_warnings().isEmpty()) << parse_warnings().join(QLatin1Char('\n')).toStdString();
        // Emptied after each row, so one bad sheet fails under its own name and not under all the
        // names after it.
        parse_warnings().clear();
    }
    // The handler sees a broken sheet: the check above is not blind.
    QLabel broken;
    // The closing brace is left out on purpose. The list was emptied at the end of the last row,
    // so whatever it holds after this came from this label.
    broken.setStyleSheet(QStringLiteral("QLabel { color: red"));
    broken.ensurePolished();
    (void)broken.grab();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(parse_warnings().isEmpty());
}

// A composed sheet has to start with its base: among equal selectors the later declaration wins,
// so extras placed in front would be overruled by the base. The error style, for instance, gets
// its colour #cc0000 from a QLabel block that follows the whole wizard text style.
TEST(Styles, ComposedStylesAreTheirBasePlusTheirExtras)
{
    const struct
    {
        const char* name;
        const QString& composed;
        const QString& base;
        // Held by value, unlike its neighbours, because it is built here from a literal. Spaces
        // count, as the comparison is made character by character.
        QString extras;
    } cases[] = {
        {"form title", look::form_title_style, look::wizard_title_style,
         "QLabel {     margin-right: 40px;     margin-left:  35px; } QLabel {     padding-left: 0px;     margin-bottom: 0px; } "},
        {"form text", look::form_text_style, look::wizard_text_style,
         "QLabel {     margin-right: 40px;     margin-left:  35px; } "},
        {"error", look::error_style, look::wizard_text_style,
         "QLabel {     color: #cc0000; } QLabel {     margin-left:   40px;     margin-right:  40px; } "},
        {"line-edit label", look::line_edit_label_style, look::line_edit_style, "QLineEdit {     color: #848284; } "},
        {"accept check box", look::accept_check_box_style, look::check_box_style, "QCheckBox {    margin-right: 0px;}"},
        {"forgot button", look::forgot_button_style, look::link_button_style,
         "QPushButton {     text-align: left;    margin-left:  40px;     margin-bottom: 0px;     border-width: 0px;} "},
        {"terms button", look::terms_button_style, look::link_button_style, "QPushButton {     padding-bottom:  1px; } "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With an empty base the next check would compare the extras alone and say nothing about
        // the composition.
        EXPECT_FALSE(c.base.isEmpty());
        // Also catches a sheet composed before its base string was initialised: it would hold only
        // the extras. The conversion to std::string makes a failure print as readable text.
        EXPECT_EQ(c.composed.toStdString(), (c.base + c.extras).toStdString());
    }
}

TEST(Styles, WizardButtonSheetIsTheWizardButtonLook)
{
    // The pieces join into one string and must match to the last space. The hover rule carries
    // :!pressed because it comes after the pressed rule and would otherwise replace the pressed
    // picture while the pointer is over the button.
    const QString expected = QStringLiteral(
        "QPushButton{    font-size: 13px;    font-family: Arial;    font-weight: normal;    color: black;    "
        "height: 22px;    margin-left:  3px;    margin-right: 3px;    border-image: "
        "url(:/wizard-button-box-template.png);    border-top:    1px transparent;    border-bottom: 1px "
        "transparent;    border-right: 12px transparent;    border-left:  12px transparent;}QPushButton:pressed {   "
        " border-image: url(:/wizard-button-box-template-pressed.png);}QPushButton:hover:!pressed {    "
        "border-image: url(:/wizard-button-box-template-hover.png);}QPushButton:disabled {    color: #8c8c8c;}");
    EXPECT_EQ(look::wizard_button_sheet.toStdString(), expected.toStdString());
}

TEST(Styles, TitleBarButtonsDifferOnlyInTheirPictures)
{
    // These are copies, because replace() changes a string in place and the shared sheets must
    // stay as they are.
    QString maximize = look::title_bar_maximize_sheet, close = look::title_bar_close_sheet;
    // Counted before the replacement below, which removes the very names that are counted here.
    // Each sheet names its own pictures three times.
    EXPECT_EQ(maximize.count(QLatin1String("TB_maximize_")), 3);
    EXPECT_EQ(close.count(QLatin1String("TB_close_")), 3);
    // Once the picture names are swapped the two sheets must be equal, so a size or margin changed
    // in only one of the buttons fails here.
    EXPECT_EQ(maximize.replace(QLatin1String("TB_maximize"), QLatin1String("TB_minimize")), look::title_bar_minimize_sheet);
    EXPECT_EQ(close.replace(QLatin1String("TB_close"), QLatin1String("TB_minimize")), look::title_bar_minimize_sheet);
}

// The order of precedence is last, down, over. With all three set the last element's look is
// chosen; with down and over both set it is the down look; with none set the plain look remains.
TEST(Styles, BreadcrumbLookIsTheFirstStateThatHolds)
{
    const struct
    {
        bool last, down, over;
        // The first and the fourth row expect the same separator, so the trace line of a failure
        // does not tell these two apart.
        const char* separator;
        const char* tail; // in the element's own style, or "" for the transparent one
    } cases[] = {
        {true, true, true, ":/BC_separator.png", ""},
        {false, true, true, ":/BC_separator_down_end.png", "tail_down.png"},
        {false, false, true, ":/BC_separator_over_end.png", "tail_over.png"},
        {false, false, false, ":/BC_separator.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.separator);
        const look::breadcrumb_look& chosen = look::breadcrumb_state_look(c.last, c.down, c.over);
        EXPECT_STREQ(chosen.separator, c.separator);
        // Tests the first character: an empty tail stands for the transparent style, which is then
        // compared whole, while a named tail only has to occur somewhere in the style.
        if (*c.tail)
            EXPECT_TRUE(chosen.style.contains(QLatin1String(c.tail)));
        else
            EXPECT_EQ(chosen.style, QStringLiteral("QFrame {    background: transparent;}"));
    }
}

// Later declarations win: the title bar is grey, not red.
TEST(Styles, TheLaterOfTwoDeclarationsWins)
{
    QWidget bar;
    // A style sheet can select by object name, so the widget gets its name before the sheet is
    // applied.
    bar.setObjectName(QStringLiteral("titleBar"));
    // Asks Qt to paint the background given by the sheet on this plain widget.
    bar.setAttribute(Qt::WA_StyledBackground);
    bar.setStyleSheet(look::title_bar_sheet);
    bar.resize(200, 24);
    const QImage picture = bar.grab().toImage();
    // The middle of the 200 by 24 bar, away from any border, shows which background colour was
    // really painted.
    EXPECT_EQ(picture.pixelColor(100, 12), QColor(0xbe, 0xbe, 0xbe));
}

// Alpha runs from 0 to 255, so an overlay at 179 covers about 70 percent of what lies below it,
// and a text at 77 is drawn at about 30 percent.
TEST(Colours, NotDownloadedSongsAndDisabledMenuItemsAreTranslucent)
{
    for (const QColor& overlay : {look::song_missing_overlay, look::song_missing_overlay_selected_top,
                                  look::song_missing_overlay_selected_bottom, look::menu_item_disabled_icon_cover})
        EXPECT_EQ(overlay.alpha(), 179);
    for (const QColor& text : {look::song_missing_text_selected, look::song_missing_first_line,
                               look::song_missing_second_line, look::song_missing_third_line,
                               look::menu_item_disabled_text})
        EXPECT_EQ(text.alpha(), 77);
    // rgb() leaves the alpha out, so this compares the colour alone: the first line of a missing
    // song keeps the usual colour and differs only in how strongly it is drawn.
    EXPECT_EQ(look::song_missing_first_line.rgb(), look::item_first_line.rgb());
    EXPECT_EQ(look::artwork_thumbnail_size, QSize(50, 50));
}

} // namespace
