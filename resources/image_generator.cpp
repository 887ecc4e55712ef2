// Draws the interface's pictures into a folder and writes the resource file that lists them.
// Usage: tavrolinde_image_generator OUTPUT_FOLDER FFMPEG_PROGRAM
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct picture
{
    const char* name;
    int width, height;
};

const std::vector<picture>& pictures()
{
    static const std::vector<picture> all = {
        {"default_artwork", 100, 100}, {"NP_CD", 300, 300},
        {"BC_albums", 18, 18}, {"BC_artists", 18, 18}, {"BC_identify", 18, 18}, {"BC_identify_history", 18, 18},
        {"BC_library", 18, 18}, {"BC_playlists", 18, 18}, {"BC_search", 18, 18}, {"BC_shuffle", 18, 18},
        {"BC_similar_to", 18, 18}, {"BC_songs", 18, 18},
        {"BC_separator", 12, 29}, {"BC_separator_over_end", 12, 29}, {"BC_separator_down_end", 12, 29},
        {"BC_separator_over_beginning", 12, 29}, {"BC_separator_down_beginning", 12, 29},
        {"BC_tail_normal", 8, 29}, {"tail_over", 8, 29}, {"tail_down", 8, 29},
        {"now_playing_image", 10, 12}, {"razdelitel_now_playing", 2, 29},
        {"MM_search", 36, 36}, {"MM_library", 36, 36}, {"MM_shuffle", 36, 36}, {"MM_identify", 36, 36},
        {"LM_songs", 48, 48}, {"LM_songs_down", 48, 48}, {"LM_artists", 48, 48}, {"LM_artists_down", 48, 48},
        {"LM_albums", 48, 48}, {"LM_albums_down", 48, 48}, {"LM_playlists", 48, 48}, {"LM_playlists_down", 48, 48},
        {"LM_tavrolinde_shuffle", 48, 48}, {"LM_tavrolinde_shuffle_down", 48, 48},
        {"LM_similar_to", 48, 48}, {"LM_similar_to_down", 48, 48}, {"LM_random", 48, 48}, {"LM_random_down", 48, 48},
        {"LM_artists_small", 36, 36}, {"LM_artists_small_down", 36, 36},
        {"SYNC_download_song", 12, 12}, {"SYNC_download_song_down", 12, 12},
        {"CTRL_prev", 36, 36}, {"CTRL_prev_down", 36, 36}, {"CTRL_play", 36, 36}, {"CTRL_play_down", 36, 36},
        {"CTRL_pause", 36, 36}, {"CTRL_pause_down", 36, 36}, {"CTRL_next", 36, 36}, {"CTRL_next_down", 36, 36},
        {"BM_playlists_create", 22, 22}, {"BM_playlists_create_down", 22, 22},
        {"BM_playlist_copy", 22, 22}, {"BM_playlist_copy_down", 22, 22},
        {"BM_playlist_delete_playlist", 22, 22}, {"BM_playlist_delete_playlist_down", 22, 22},
        {"BM_playlist_rename", 22, 22}, {"BM_playlist_rename_down", 22, 22},
        {"BM_playlist_delete_song", 22, 22}, {"BM_playlist_delete_song_down", 22, 22},
        {"BM_playlist_add_songs", 22, 22}, {"BM_playlist_add_songs_down", 22, 22},
        {"TB_minimize_normal", 16, 16}, {"TB_minimize_pressed", 16, 16}, {"TB_minimize_hover", 16, 16},
        {"TB_maximize_normal", 16, 16}, {"TB_maximize_pressed", 16, 16}, {"TB_maximize_hover", 16, 16},
        {"TB_close_normal", 16, 16}, {"TB_close_pressed", 16, 16}, {"TB_close_hover", 16, 16},
        {"TB_menu_normal", 16, 16}, {"TB_menu_pressed", 16, 16}, {"TB_menu_hover", 16, 16},
        {"NP_song", 16, 16}, {"NP_artist", 16, 16}, {"NP_album", 16, 16},
        {"song-info-button-hover", 5, 27}, {"song-info-button-hover-start", 5, 27}, {"song-info-button-hover-end", 5, 27},
        {"slider-knob", 16, 16}, {"slider-start", 2000, 16}, {"slider-end", 2000, 16},
        {"controls-repeat_off", 24, 24}, {"controls-repeat_on", 24, 24}, {"controls-repeat_once", 24, 24},
        {"controls-shuffle_off", 24, 24}, {"controls-shuffle_on", 24, 24}, {"controls-shuffle_smart", 24, 24},
        {"controls-shuffle_like", 24, 24},
        {"CAP_identify", 182, 182}, {"CAP_recording", 182, 182}, {"CAP_identifying", 182, 182},
        {"CAP_history", 16, 16}, {"CAP_history_down", 16, 16},
        {"search-box-template", 60, 19},
        {"wizard-button-box-template", 40, 24}, {"wizard-button-box-template-pressed", 40, 24},
        {"wizard-button-box-template-hover", 40, 24},
        {"wizard-line-edit-box-template", 40, 30},
        {"wizard-checkbox-empty", 24, 25}, {"wizard-checkbox-filled", 24, 25},
        {"wizard-watermark", 164, 314}, {"wizard-sync-picture", 200, 150},
    };
    return all;
}

QImage draw(const picture& p)
{
    QImage image(p.width, p.height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0x51, 0xbb, 0xf3));
    return image;
}

bool write_animation(const QDir& folder, const QString& ffmpeg)
{
    QDir frames(folder.filePath(QStringLiteral("sync-frames")));
    frames.mkpath(QStringLiteral("."));
    for (int i = 0; i < 8; ++i) {
        QImage frame(20, 20, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0x71, 0x71, 0x71), 2.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(3, 3, 14, 14), -i * 45 * 16, 270 * 16);
        painter.end();
        if (!frame.save(frames.filePath(QStringLiteral("f%1.png").arg(i))))
            return false;
    }
    QProcess tool;
    tool.start(ffmpeg, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                        QStringLiteral("-framerate"), QStringLiteral("10"),
                        QStringLiteral("-i"), frames.filePath(QStringLiteral("f%d.png")),
                        QStringLiteral("-filter_complex"),
                        QStringLiteral("split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse"),
                        QStringLiteral("-loop"), QStringLiteral("0"),
                        folder.filePath(QStringLiteral("SYNC_icon_animation.gif"))});
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", tool.readAllStandardError().constData());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER FFMPEG_PROGRAM\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    QStringList files;
    for (const picture& p : pictures()) {
        const QString file = QString::fromLatin1(p.name) + QStringLiteral(".png");
        if (!draw(p).save(folder.filePath(file))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
        files << file;
    }
    if (!write_animation(folder, QString::fromLocal8Bit(argv[2])))
        return 1;
    files << QStringLiteral("SYNC_icon_animation.gif");

    QFile qrc(folder.filePath(QStringLiteral("tavrolinde_images.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream out(&qrc);
    out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (const QString& file : files)
        out << "  <file>" << file << "</file>\n";
    out << "</qresource>\n</RCC>\n";
    return 0;
}
