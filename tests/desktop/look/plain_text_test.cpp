// Names that come from tags, playlists, accounts and devices are shown as their characters:
// markup in them draws and loads nothing, and an '&' is no shortcut mark.
#include "core/db/settings_store.h"
#include "core/devices/usb_monitor.h"
#include "desktop/devices/dialog_usb_storage_detected.h"
#include "desktop/look/text_widget.h"
#include "desktop/navigation/bc_elements.h"
#include "desktop/pages/song_info_view.h"
#include "desktop/window/title_bar_menu_button.h"
#include "desktop/wizards/account_wizards.h"
#include "support/bridge_services_double.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <memory>

namespace {

// Whether the widget, drawn as it is now, shows a patch of pure red.
bool shows_red(QWidget& widget)
{
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.red() > 200 && pixel.green() < 60 && pixel.blue() < 60)
                ++red;
        }
    // The picture is 40 x 40; a few reddish pixels of text smoothing are not it.
    return red > 100;
}

class PlainText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = test_support::use_bridge_double();
        QImage picture(40, 40, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ASSERT_TRUE(picture.save(QString::fromStdString((folder.path() / "red.png").string())));
    }

    void TearDown() override
    {
        auto& settings = core2::settings_store::instance();
        settings.set("is_logged_account", "false");
        settings.set("account", "");
    }

    QString pictureName() const
    {
        return QStringLiteral("<img src=\"%1\">Eve").arg(QString::fromStdString((folder.path() / "red.png").string()));
    }

    std::shared_ptr<test_support::bridge_record> record;
    tavrolinde_test::temp_dir folder;
    // The wizard's and the dialog's own messages, if any, are closed.
    desktop_test::modal_closer closer;
};

// A widget that shows a name, made with the name given.
struct NamePlace
{
    const char* place;
    std::function<std::unique_ptr<QWidget>(const QString&)> make;
};

// The breadcrumb's captions of an artist, an album and a renamed playlist.
std::vector<NamePlace> breadcrumbPlaces()
{
    return {
        {"breadcrumb artist", [](const QString& name) { return std::make_unique<BCArtistSongsElement>(7, name); }},
        {"breadcrumb album", [](const QString& name) { return std::make_unique<BCAlbumSongsElement>(3, name); }},
        {"breadcrumb renamed playlist",
         [](const QString& name) {
             auto element = std::make_unique<BCPlaylistSongsElement>(5, QStringLiteral("Mix"));
             element->setName(name);
             return element;
         }},
    };
}

} // namespace

TEST_F(PlainText, MarkupInANameIsShownAsItsCharactersAndLoadsNothing)
{
    std::vector<NamePlace> places = breadcrumbPlaces();
    places.insert(places.end(), {
        {"change-password account name",
         [](const QString& name) {
             auto& settings = core2::settings_store::instance();
             settings.set("is_logged_account", "true");
             settings.set("account", name.toStdString());
             return std::make_unique<ChangePasswordWizard>();
         }},
        {"storage device name",
         [](const QString& name) {
             core2::usb_storage_info info;
             info.id = "usb-Stick_0001-0:0-part1";
             info.friendly_name = name.toStdString();
             info.mount_point = "/nonexistent";
             return std::make_unique<DialogUsbStorageDetected>(UsbDeviceLinux(info));
         }},
    });
    for (const auto& one : places) {
        SCOPED_TRACE(one.place);
        for (const QString& name : {pictureName(), QStringLiteral("<b>Bold</b> mix")}) {
            SCOPED_TRACE(name.toStdString());
            std::unique_ptr<QWidget> widget = one.make(name);
            widget->resize(std::max(widget->sizeHint().width(), 700), std::max(widget->sizeHint().height(), 40));
            widget->show();
            QCoreApplication::processEvents();
            EXPECT_FALSE(shows_red(*widget));
            // The label that shows the name shows all of it, tags included, as plain text.
            QLabel* shown = nullptr;
            for (QLabel* label : widget->findChildren<QLabel*>())
                if (label->text().contains(name))
                    shown = label;
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->textFormat(), Qt::PlainText);
            if (name.startsWith("<b>"))
                desktop_test::save_screen(widget.get(), QString("ui7-plain-text-%1-%2x%3-markup")
                                                            .arg(QString(one.place).replace(' ', '-'))
                                                            .arg(widget->width())
                                                            .arg(widget->height()));
        }
    }
}

TEST_F(PlainText, AnAmpersandInANameIsShownAndMarksNoShortcut)
{
    // The account in the application menu.
    core2::settings_store::instance().set("account", "Tom & Jerry");
    QWidget window;
    auto* button = new TitleBarMenuButton(&window);
    button->disableSignIn();
    QAction* signedIn = nullptr;
    for (QAction* action : button->menu()->actions())
        if (action->text().startsWith("Signed In as"))
            signedIn = action;
    ASSERT_NE(signedIn, nullptr);
    EXPECT_EQ(signedIn->iconText(), "Signed In as Tom & Jerry");
    EXPECT_TRUE(QKeySequence::mnemonic(signedIn->text()).isEmpty());

    // The song's title, artist and album buttons on the player page.
    SongInfoButton made(QStringLiteral("Simon & Garfunkel"), QString(), QIcon(), true);
    SongInfoButton set(QIcon(), true);
    set.setText(QStringLiteral("Rock & Roll"));
    for (QPushButton* info : {static_cast<QPushButton*>(&made), static_cast<QPushButton*>(&set)})
        EXPECT_TRUE(QKeySequence::mnemonic(info->text()).isEmpty()) << info->text().toStdString();
    EXPECT_EQ(made.text(), "Simon & Garfunkel");
    EXPECT_EQ(set.text(), "Rock & Roll");
}

// A line break in a name (a tag, a playlist's name) draws as a space, on the caption's one line:
// in the breadcrumb and on the player page alike. The name the caption keeps is unchanged.
TEST_F(PlainText, ALineBreakInANameDrawsAsASpaceOnOneLine)
{
    const QString broken = QStringLiteral("Line\nBreak\tHere"), spaced = QStringLiteral("Line Break Here");
    std::vector<NamePlace> places = breadcrumbPlaces();
    places.push_back(
        {"player page artist",
         [](const QString& name) { return std::make_unique<SongInfoButton>(name, name, QIcon(), true); }});
    for (const auto& one : places) {
        SCOPED_TRACE(one.place);
        std::unique_ptr<QWidget> drawn = one.make(broken), expected = one.make(spaced);
        EXPECT_EQ(drawn->sizeHint(), expected->sizeHint());
        const QSize size(std::max(expected->sizeHint().width(), 300), std::max(expected->sizeHint().height(), 27));
        for (QWidget* widget : {drawn.get(), expected.get()}) {
            widget->resize(size);
            widget->show();
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(drawn->grab().toImage() == expected->grab().toImage());
        for (auto* caption : drawn->findChildren<TextWidget*>()) {
            EXPECT_EQ(caption->getFullText(), broken);
            EXPECT_EQ(caption->text(), spaced);
        }
    }
}
