/*
 * Shows the program's settings under the product key in eight tab pages and writes them back when
 * the dialog closes. loadSettings reads an OptionsValues into values_ and showSettings copies it
 * into the controls; every close passes through done, FormCloseQuery and Applychanges1Click, which
 * copies the controls back and writes them in one hive transaction unless the user chose Ignore or
 * the key could not be opened. The speech page's bars feed pitch, speed and volume into values_
 * directly, and a test renders speech into memory before playing it. A one-second timer calls
 * keepActive for as long as the dialog is open.
 */
#include "tessaly/cfig_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "media/alsa_player.h"
#include "media/speech.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "settings/settings_store.h"
#include "tessaly/file_browse.h"
#include "tessaly/form_focus.h"
#include "tessaly/form_texts.h"
#include "tessaly/placement.h"
#include "tessaly/text_edit_limit.h"
#include "tessaly/volume_control.h"

namespace tessaly {
namespace {

using orvelin::media::CTTSEnum;
using orvelin::media::CTTSMode;
using orvelin::media::HRESULT;
using orvelin::media::S_OK;

constexpr const char* kCaption = "Orvelin configuration";
constexpr int kSayWhatChars = 64;
constexpr const char* kNoMicrophone = "The sound system has no microphone level to set.";

// Each hint goes to both the tooltip and the status tip; event() sends status tips to the status
// bar.
void hint(QWidget* w, const char* text) {
    w->setToolTip(text);
    w->setStatusTip(text);
}

// `bytes` counts the terminator the program's buffer keeps.
QLineEdit* lineEdit(const char* name, QWidget* parent, std::size_t bytes) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    // One byte of the buffer is kept for the terminator, so typing stops at bytes - 1.
    limitTyping(e, bytes - 1);
    return e;
}

QLineEdit* stripEdit(const char* name, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    // The validator accepts zero to two digits, including an empty field, which stripText uses for
    // a zero count.
    e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,2}"), e));
    // The width fits three digits plus a margin for the frame.
    e->setFixedWidth(e->fontMetrics().horizontalAdvance("000") + 12);
    return e;
}

// A vertical bar whose position 0 is at the top and means the most (highest pitch,
// fastest, loudest). Its groove fills from the bottom up to the handle, so the bar shows
// the level it holds.
class LevelBar : public QSlider {
  public:
    using QSlider::QSlider;

  protected:
    // The style is told the opposite direction and the mirrored value. On a 0 to 10 bar holding 2,
    // it draws position 8 from the other end, which puts the handle in the same place, and fills
    // the groove below it.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOptionSlider option;
        initStyleOption(&option);
        // Drawn as an upright bar at the mirrored position: the handle stays where it is,
        // and the style fills the groove from the bottom.
        option.upsideDown = !option.upsideDown;
        option.sliderPosition = option.maximum - option.sliderPosition + option.minimum;
        option.sliderValue = option.maximum - option.sliderValue + option.minimum;
        option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
        if (tickPosition() != NoTicks) option.subControls |= QStyle::SC_SliderTickmarks;
        style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
    }
};

// Each bar has eleven positions, 0 to 10, and each key or page step moves it by one.
QSlider* trackBar(const char* name, int position, QWidget* parent) {
    auto* bar = new LevelBar(Qt::Vertical, parent);
    bar->setObjectName(name);
    bar->setRange(0, 10);
    bar->setTickInterval(1);
    bar->setPageStep(1);
    bar->setTickPosition(QSlider::TicksBothSides);
    // Position 0 is at the top.
    bar->setInvertedAppearance(true);
    // The keys and the wheel are inverted as well, so they move the handle the way the flipped bar
    // looks.
    bar->setInvertedControls(true);
    bar->setValue(position);
    return bar;
}

// A zero count shows as an empty field; Applychanges1Click turns the text back with stripByte.
QString stripText(std::uint8_t b) { return b == 0 ? QString() : QString::number(b); }

// No selection gives an empty name; fillEngines reads an empty stored name as no selection.
std::string engineCaption(const QComboBox* engines) {
    return engines->currentIndex() < 0 ? std::string() : toUtf8(engines->currentText());
}

}  // namespace

TCfigForm::TCfigForm(const std::string&, int left, int top, int height, int width, QWidget* owner)
    : QDialog(owner) {
    setWindowTitle(kCaption);
    useToolWindowFrame(*this);
    setSizeGripEnabled(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* buttons = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(4, 2, 4, 2);
    // Each speed button takes a standard style icon and is added to the top row in the order of
    // the calls.
    const auto speedButton = [&](const char* name, const char* tip, QStyle::StandardPixmap icon) {
        auto* b = new QToolButton(buttons);
        b->setObjectName(name);
        b->setIcon(style()->standardIcon(icon));
        b->setAutoRaise(true);
        hint(b, tip);
        buttonRow->addWidget(b);
        return b;
    };
    auto* ignore = speedButton("SpeedButton4", "Ignore & Close", QStyle::SP_DialogCancelButton);
    auto* save = speedButton("SpeedButton5", "Save & Close", QStyle::SP_DialogSaveButton);
    buttonRow->addStretch();
    layout->addWidget(buttons);

    pages_ = new QTabWidget(this);
    pages_->setObjectName("PageControl1");
    layout->addWidget(scrolling(pages_), 1);
    // Pages take their names and captions from kOptionPages by index, so the tab order follows the
    // index in each build call.
    const auto addPage = [this](std::size_t i) {
        auto* page = new QWidget(pages_);
        page->setObjectName(kOptionPages[i]);
        pages_->addTab(page, kOptionPages[i]);
        return page;
    };
    buildGeneralPage(addPage(0));
    buildFaxPage(addPage(1));
    buildVoicePage(addPage(2));
    buildSpeechPage(addPage(3));
    buildLaunchPage(addPage(4));
    buildIgnorePage(addPage(5));
    buildTextPage(addPage(6));
    buildLookupPage(addPage(7));
    status_ = new QStatusBar(this);
    status_->setSizeGripEnabled(false);
    layout->addWidget(status_);

    // Every page is built before loadSettings, because showSettings writes into the controls.
    // fillEngines comes after loadSettings because it needs the stored engine name.
    placeForm(*this, left, top, height, width);
    loadSettings();
    // The installed voices are listed whether or not the settings could be read.
    fillEngines();

    connect(ignore, &QToolButton::clicked, this, [this] { FileExit(); });
    connect(save, &QToolButton::clicked, this, [this] { SaveAndCloseClick(); });
    // The handlers are connected only after the controls are filled. Selecting the stored engine
    // therefore does not run EnginesChange and reset the pitch.
    connectHandlers();
    timer1_ = new QTimer(this);
    timer1_->setInterval(1000);
    connect(timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
    timer1_->start();
}

TCfigForm::~TCfigForm() = default;

// The caption comes from kOptionControls; a name that is not in that table gives nullptr.
QCheckBox* TCfigForm::optionBox(const char* name, QWidget* page) {
    for (const OptionControl& c : kOptionControls) {
        if (std::string_view(c.name) != name) continue;
        auto* box = new QCheckBox(c.caption, page);
        box->setObjectName(name);
        return box;
    }
    return nullptr;
}

void TCfigForm::buildGeneralPage(QWidget* page) {
    auto* grid = new QGridLayout(page);
    int row = 0;
    for (const char* name : {"ShowLarge", "LongDate", "Service", "Stripl", "Addl"})
        grid->addWidget(optionBox(name, page), row++, 0, 1, 6);
    // N3 sits under N2's column, and its label reads as the count for shorter numbers.
    n1_ = stripEdit("N1", page);
    n2_ = stripEdit("N2", page);
    n3_ = stripEdit("N3", page);
    grid->addWidget(optionBox("Strip", page), row, 0);
    grid->addWidget(n1_, row, 1);
    grid->addWidget(new QLabel("digits to ", page), row, 2);
    grid->addWidget(n2_, row, 3);
    grid->addWidget(new QLabel("digits", page), row++, 4);
    auto* shorter = new QLabel("and shorter numbers to", page);
    shorter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(shorter, row, 0);
    grid->addWidget(n3_, row, 3);
    grid->addWidget(new QLabel("digits", page), row++, 4);
    grid->addWidget(new QLabel("Authorized callers", page), row++, 0, 1, 6);
    auth_ = lineEdit("Auth", page, kAuthBytes);
    hint(auth_, "Callers that are authorized to remotely listen to messages");
    grid->addWidget(auth_, row++, 0, 1, 6);
    // Column 5 takes the spare width, which keeps the fields at the left.
    grid->setColumnStretch(5, 1);
    grid->setRowStretch(row, 1);
}

void TCfigForm::buildFaxPage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    for (const char* name :
         {"PrintFax", "Convertfax", "KeepSFF", "KeepOutdFax", "FaxSeparateDir", "FaxCallerNName"})
        box->addWidget(optionBox(name, page));
    box->addStretch();
}

void TCfigForm::buildVoicePage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    for (const char* name : {"Autoplay", "AGCin", "AGCout", "KeepOutdVoice", "VoiceSeparateDir",
                             "VoiceCallerNName"})
        box->addWidget(optionBox(name, page));
    box->addWidget(new QLabel("Network voice coding", page));
    uLawALaw_ = new QComboBox(page);
    uLawALaw_->setObjectName("uLawALaw");
    uLawALaw_->addItems({"ALaw - Europe, Africa, South America", "uLaw - USA, Japan"});
    hint(uLawALaw_, "Use ALaw for Europe, uLaw for USA");
    box->addWidget(uLawALaw_);
    auto* microphone = new QToolButton(page);
    microphone->setObjectName("SpeedButton1");
    microphone->setText("Run MS Microphone Wizard");
    connect(microphone, &QToolButton::clicked, this, [this] { SpeedButton1Click(); });
    // Without a microphone level on the mixer the button is off from the start, and says why.
    if (!TVolumeControl().Open()) {
        microphone->setEnabled(false);
        hint(microphone, kNoMicrophone);
    }
    box->addWidget(microphone);
    box->addStretch();
}

void TCfigForm::buildSpeechPage(QWidget* page) {
    auto* grid = new QGridLayout(page);
    // talking_ is kept so that fillEngines can clear and disable it when no engine is installed.
    talking_ = optionBox("Talking", page);
    grid->addWidget(talking_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("Select speech engine", page), 1, 0, 1, 2);
    engines_ = new QComboBox(page);
    engines_->setObjectName("Engines");
    grid->addWidget(engines_, 2, 0);
    auto* about = new QToolButton(page);
    about->setObjectName("SpeedButton2");
    about->setText("About");
    connect(about, &QToolButton::clicked, this, [this] { SpeedButton2Click(); });
    grid->addWidget(about, 2, 1);
    grid->addWidget(new QLabel("Say what?", page), 3, 0, 1, 2);
    sayWhat_ = new QLineEdit(page);
    sayWhat_->setObjectName("SayWhat");
    limitTyping(sayWhat_, kSayWhatBytes - 1, kSayWhatChars);
    hint(sayWhat_, "Insert a leading text ahead of the callers number or name");
    grid->addWidget(sayWhat_, 4, 0);
    auto* test = new QToolButton(page);
    test->setObjectName("SpeechTest");
    test->setText("Test");
    connect(test, &QToolButton::clicked, this, [this] { SpeechTestClick(); });
    grid->addWidget(test, 4, 1);

    auto* bars = new QGridLayout;
    // Pitch and speed start in the middle and volume at the top, which is the loudest.
    pitch_ = trackBar("Pitch", 5, page);
    speed_ = trackBar("Speed", 5, page);
    volume_ = trackBar("Volume", 0, page);
    int column = 0;
    for (auto [bar, label] : {std::pair{pitch_, "Pitch"}, {speed_, "Speed"}, {volume_, "Volume"}}) {
        bars->addWidget(bar, 0, column, Qt::AlignHCenter);
        bars->addWidget(new QLabel(label, page), 1, column++, Qt::AlignHCenter);
    }
    grid->addLayout(bars, 5, 0, 1, 2, Qt::AlignLeft);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(5, 1);
}

void TCfigForm::buildLaunchPage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    // Each group builds a command-line field and a parameters field, each with a browse button,
    // and returns both fields for the members.
    const auto group = [&](const char* title, const char* tip, const char* runName,
                           const char* paramsName, const char* runButton,
                           const char* paramsButton) {
        auto* g = new QGroupBox(title, page);
        hint(g, tip);
        auto* grid = new QGridLayout(g);
        QLineEdit* edits[2] = {lineEdit(runName, g, kProgramBytes),
                               lineEdit(paramsName, g, kProgramBytes)};
        const char* labels[2] = {"Command line", "Parameters"};
        const char* buttons[2] = {runButton, paramsButton};
        for (int i = 0; i < 2; ++i) {
            grid->addWidget(new QLabel(labels[i], g), 2 * i, 0, 1, 2);
            grid->addWidget(edits[i], 2 * i + 1, 0);
            auto* b = new QToolButton(g);
            b->setObjectName(buttons[i]);
            b->setText("....");
            QLineEdit* edit = edits[i];
            // The command-line button, i == 0, browses for programs and the parameters button for
            // any file.
            connect(b, &QToolButton::clicked, this, [this, edit, i] { browse(edit, i == 0); });
            grid->addWidget(b, 2 * i + 1, 1);
        }
        box->addWidget(g);
        return std::pair{edits[0], edits[1]};
    };
    std::tie(onCallRun_, onCallParams_) =
        group("On call run program", "Specify program to run when a new call arrives.",
              "OnCallRun", "OnCallParams", "Button1", "Button2");
    std::tie(onClearRun_, onClearParams_) =
        group("On call clearing run program", "Specify program to run when a new call is cleared",
              "OnClearRun", "OnClearParams", "Button3", "Button4");
    box->addStretch();
}

void TCfigForm::buildIgnorePage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    auto* g = new QGroupBox("Ignore calls on", page);
    auto* grid = new QGridLayout(g);
    for (int i = 0; i < 10; ++i) {
        const QString caption = QString("MSN%1").arg(i + 1);
        discrete_[i] = new QCheckBox(caption, g);
        discrete_[i]->setObjectName("dis" + caption);
        // Ten boxes are laid out in two columns of five: MSN6 is at row 0, column 1. Box i stands
        // for bit i of values_.discrete.
        grid->addWidget(discrete_[i], i % 5, i / 5);
    }
    box->addWidget(g);
    box->addStretch();
}

void TCfigForm::buildTextPage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    box->addWidget(new QLabel("Text message call center", page));
    callCenter_ = lineEdit("CallCenter", page, kTextMessageBytes);
    hint(callCenter_, "The call center number for GSM SMS");
    box->addWidget(callCenter_);
    box->addWidget(new QLabel("Cellular numbers  description", page));
    cellulars_ = lineEdit("Cellulars", page, kTextMessageBytes);
    hint(cellulars_, "Enter starting digits for cellular numbers separated with semicolon");
    box->addWidget(cellulars_);
    auto* note = new QLabel(
        "Text messages travel as user-user data: they need the general and the extended "
        "parts of the \"Info Mask\" in the MSN settings.",
        page);
    note->setWordWrap(true);
    box->addWidget(note);
    box->addStretch();
}

void TCfigForm::buildLookupPage(QWidget* page) {
    auto* box = new QVBoxLayout(page);
    box->addWidget(new QLabel("Lookup window name", page));
    lookupWindow_ = lineEdit("LookupWindow", page, kProgramBytes);
    hint(lookupWindow_, "The name of the lookup application main window");
    box->addWidget(lookupWindow_);
    box->addWidget(new QLabel("Lookup application path", page));
    lookupApp_ = lineEdit("LookupApp", page, kProgramBytes);
    hint(lookupApp_, "The full path of the lookup application");
    box->addWidget(lookupApp_);
    box->addStretch();
}

void TCfigForm::loadSettings() {
    const platform::Hive hive = platform::Hive::atDefaultPath();
    const auto key = hive.openKey(orvelin::settings::kProductKey, platform::RegAccess::Full);
    if (!key) {
        // Without the key (or without the right to write it) the form shows its design
        // state and never writes.
        keyMissing_ = true;
        return;
    }
    // settingsLoaded_ is set only after a successful read. It is the flag that lets FormCloseQuery
    // write.
    values_ = readOptions(key->node());
    showSettings();
    settingsLoaded_ = true;
}

void TCfigForm::showSettings() {
    for (const OptionControl& c : kOptionControls) {
        const bool set = (values_.options & c.mask) != 0;
        // The entry with an empty caption is the voice coding combo, where a set bit selects the
        // second item. For the other entries, checkedClears inverts the box: with checkedClears
        // true, a set bit shows unchecked.
        if (c.caption[0] == '\0')
            uLawALaw_->setCurrentIndex(set ? 1 : 0);
        else
            findChild<QCheckBox*>(c.name)->setChecked(set != c.checkedClears);
    }
    // The stored strip order is N1, N3, N2; Applychanges1Click packs the fields back in the same
    // order.
    n1_->setText(stripText(values_.strip[0]));
    n3_->setText(stripText(values_.strip[1]));
    n2_->setText(stripText(values_.strip[2]));
    for (int i = 0; i < 10; ++i) discrete_[i]->setChecked(values_.discrete >> i & 1);
    onCallRun_->setText(fromUtf8(values_.onCallRun));
    onCallParams_->setText(fromUtf8(values_.onCallParams));
    onClearRun_->setText(fromUtf8(values_.afterCallRun));
    onClearParams_->setText(fromUtf8(values_.afterCallParams));
    sayWhat_->setText(fromUtf8(values_.sayWhat));
    auth_->setText(fromUtf8(values_.auth));
    callCenter_->setText(fromUtf8(values_.callCenter));
    cellulars_->setText(fromUtf8(values_.cellulars));
    lookupWindow_->setText(fromUtf8(values_.lookupWindow));
    lookupApp_->setText(fromUtf8(values_.lookupApp));
    // The track bars keep their design positions: they show the user's moves only.
}

void TCfigForm::fillEngines() {
    CTTSEnum modes;
    if (modes.Init() == S_OK) {
        orvelin::media::TTSModeInfo info;
        while (modes.Next(info) == S_OK) engines_->addItem(fromUtf8(info.modeName));
    }
    if (engines_->count() == 0) {
        talking_->setChecked(false);
        talking_->setEnabled(false);
    }
    // findText gives -1 for a stored engine that is not installed, which leaves nothing selected.
    engines_->setCurrentIndex(
        values_.speechEngine.empty() ? -1 : engines_->findText(fromUtf8(values_.speechEngine)));
}

void TCfigForm::connectHandlers() {
    for (const char* name : {"Stripl", "Addl", "Strip"}) {
        QCheckBox* box = findChild<QCheckBox*>(name);
        // The handlers use clicked, which setChecked does not emit, so the unchecking in
        // exclusiveRewrite does not call back into itself.
        connect(box, &QCheckBox::clicked, this, [this, box] { exclusiveRewrite(box); });
    }
    connect(pitch_, &QSlider::valueChanged, this, [this](int p) { PitchChange(p); });
    connect(speed_, &QSlider::valueChanged, this, [this](int p) { SpeedChange(p); });
    connect(volume_, &QSlider::valueChanged, this, [this](int p) { VolumeChange(p); });
    connect(engines_, &QComboBox::currentIndexChanged, this, [this] { EnginesChange(); });
}

// Every other event goes on to QDialog unchanged.
bool TCfigForm::event(QEvent* e) {
    // The hint of the control under the mouse goes to the status bar.
    if (e->type() == QEvent::StatusTip) {
        status_->showMessage(static_cast<QStatusTipEvent*>(e)->tip());
        return true;
    }
    return QDialog::event(e);
}

void TCfigForm::exclusiveRewrite(QCheckBox* clicked) {
    // Unchecking a box leaves the others alone, so all three may end up unchecked. Checking one
    // clears the other two.
    if (!clicked->isChecked()) return;
    for (const char* name : {"Stripl", "Addl", "Strip"}) {
        QCheckBox* other = findChild<QCheckBox*>(name);
        if (other != clicked) other->setChecked(false);
    }
}

void TCfigForm::FileExit() {
    // With settingsLoaded_ cleared, the close writes nothing, and ignoring_ keeps the missing-key
    // message from showing.
    settingsLoaded_ = false;
    ignoring_ = true;
    timer1_->stop();
    close();
}

// Saving happens on the way out: close() rejects the dialog, and done() runs FormCloseQuery, which
// writes the settings.
void TCfigForm::SaveAndCloseClick() { close(); }

void TCfigForm::done(int result) {
    // The guard makes FormCloseQuery run only once, even if done is reached again while its
    // message box is open.
    if (!closing_) {
        closing_ = true;
        FormCloseQuery();
    }
    QDialog::done(result);
}

void TCfigForm::FormCloseQuery() {
    // A speech preview that is still playing is stopped before the dialog goes.
    if (preview_) preview_->Stop();
    if (settingsLoaded_) {
        if (!Applychanges1Click()) platform::messageBox(kSaveFailed, kCaption, platform::BoxButtons::Ok,
                                                        platform::BoxIcon::Error, std::nullopt, this);
        timer1_->stop();
    } else if (keyMissing_ && !ignoring_) {
        // Saving was asked for and cannot happen: say so rather than close silently.
        platform::messageBox(kSaveFailed, kCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Error, std::nullopt, this);
    }
}

bool TCfigForm::Applychanges1Click() {
    OptionsValues& v = values_;
    // Each option bit is set or cleared from its control by the same rules showSettings uses, so
    // bits the form has no control for keep their loaded values.
    for (const OptionControl& c : kOptionControls) {
        const bool set = c.caption[0] == '\0'
                             ? uLawALaw_->currentIndex() == 1
                             : findChild<QCheckBox*>(c.name)->isChecked() != c.checkedClears;
        v.options = set ? v.options | c.mask : v.options & ~c.mask;
    }
    for (int i = 0; i < 10; ++i) {
        const auto bit = std::uint16_t(1u << i);
        // Bit i follows the box for MSN i + 1.
        v.discrete = discrete_[i]->isChecked() ? v.discrete | bit : v.discrete & ~bit;
    }
    v.onCallRun = toUtf8(onCallRun_->text());
    v.onCallParams = toUtf8(onCallParams_->text());
    v.afterCallRun = toUtf8(onClearRun_->text());
    v.afterCallParams = toUtf8(onClearParams_->text());
    v.sayWhat = toUtf8(sayWhat_->text());
    v.auth = toUtf8(auth_->text());
    v.strip = {stripByte(toUtf8(n1_->text())), stripByte(toUtf8(n3_->text())),
               stripByte(toUtf8(n2_->text()))};
    // With no engine selected, an empty name is stored.
    v.speechEngine = engineCaption(engines_);
    v.callCenter = toUtf8(callCenter_->text());
    v.cellulars = toUtf8(cellulars_->text());
    v.lookupWindow = toUtf8(lookupWindow_->text());
    v.lookupApp = toUtf8(lookupApp_->text());

    // One transaction: the settings are written whole or not at all.
    const platform::RegResult result =
        platform::Hive::atDefaultPath().update([&](platform::RegNode& root) -> platform::RegResult {
            // A key that cannot be created ends the transaction with an error, so nothing is
            // written.
            platform::RegNode* key = root.createSubkey(orvelin::settings::kProductKey);
            if (!key) return {platform::RegStatus::InvalidName, "SOFTWARE\\ORVELIN"};
            writeOptions(v, *key);
            return {};
        });
    if (!result.ok()) {
        // The message box itself is shown by FormCloseQuery; this line reports the hive's reason
        // on stderr.
        std::fprintf(stderr, "settings library: %s\n", result.message.c_str());
        return false;
    }
    // optionsLoaded takes the new bits only after the write succeeded.
    v.optionsLoaded = v.options;
    return true;
}

void TCfigForm::Timer1Timer() { keepActive(*this); }

void TCfigForm::browse(QLineEdit* edit, bool programs) {
    const QString path = browseForFile(this, edit->text(), programs);
    // A cancelled browse gives an empty path and leaves the field as it was.
    if (!path.isEmpty()) edit->setText(path);
}

// Bar moves go straight into values_; they reach an engine only when the next speech test runs.
void TCfigForm::PitchChange(int p) { values_.pitch = pitchFromPosition(p); }
void TCfigForm::SpeedChange(int p) { values_.speed = speedFromPosition(p); }
void TCfigForm::VolumeChange(int p) { values_.volume = volumeFromPosition(p); }
// Another engine speaks with its own voice until the user sets one.
void TCfigForm::EnginesChange() { values_.pitch = 0; }

void TCfigForm::SpeechTestClick() {
    // Rendered first, then played as a preview, so that the box can stop it.
    auto rendered = std::make_shared<orvelin::media::MemoryDestination>();
    CTTSMode mode;
    orvelin::media::TTSModeInfo info;
    info.modeName = engineCaption(engines_);
    orvelin::media::TTSModeRank rank;
    rank.modeName = 10;
    if (mode.InitAudio(rendered) != S_OK || mode.Init(info, &rank) != S_OK) return;
    // A pitch of 0 means no voice has been set. The first test takes the engine's own pitch, speed
    // and volume and moves the pitch and speed bars with their signals blocked, so the change
    // handlers do not convert the positions back.
    if (values_.pitch == 0) {
        values_.pitch = mode.PitchGet();
        values_.speed = mode.SpeedGet();
        values_.volume = mode.VolumeGet();
        const QSignalBlocker p(pitch_), s(speed_);
        pitch_->setValue(pitchPosition(values_.pitch));
        speed_->setValue(speedPosition(values_.speed));
    }
    mode.VolumeSet(values_.volume);
    mode.PitchSet(values_.pitch);
    mode.SpeedSet(values_.speed);
    // Speak renders into the memory destination; only a non-empty result is played, as one channel
    // at the engine's sample rate.
    HRESULT rc = mode.Speak(sayWhat_->text().toStdU16String(), true);
    if (rc == S_OK && !rendered->Samples().empty()) {
        if (!preview_) preview_ = std::make_unique<orvelin::media::AlsaPlayer>();
        rc = orvelin::media::ResultFromPlatform(
            preview_->Play({rendered->Samples(), rendered->SampleRate(), 1}));
    }
    if (rc != S_OK) {
        char text[40];
        // The code is printed as its 32 low bits in 16 hex digits, so -1 shows as
        // 0x00000000FFFFFFFF.
        std::snprintf(text, sizeof text, "Error: 0x%016llX",
                      static_cast<unsigned long long>(static_cast<std::uint32_t>(rc)));
        platform::messageBox(text, kCaption, platform::BoxButtons::Ok, platform::BoxIcon::Error,
                             std::nullopt, this);
        return;
    }
    // The box blocks until OK, and the preview then stops whether or not it has finished.
    platform::messageBox("Hit OK to terminate", kCaption, platform::BoxButtons::Ok,
                         platform::BoxIcon::Information, std::nullopt, this);
    if (preview_) preview_->Stop();
}

void TCfigForm::SpeedButton2Click() {
    CTTSMode mode;
    orvelin::media::TTSModeInfo info;
    info.modeName = engineCaption(engines_);
    orvelin::media::TTSModeRank rank;
    rank.modeName = 10;
    // When the selected engine cannot be set up, the button does nothing.
    if (mode.Init(info, &rank) == S_OK) mode.AboutDlg(this, "About");
}

void TCfigForm::SpeedButton1Click() {
    // The microphone's level on the sound system's mixer.
    QDialog levels(this);
    levels.setWindowTitle("Microphone");
    auto* box = new QVBoxLayout(&levels);
    auto* bar = new TVolumeControl(&levels);
    bar->setObjectName("MicrophoneVolume");
    // A mixer without a microphone level also disables the page's button, found by object name, so
    // that it says why from then on.
    if (!bar->Open()) {
        auto* button = findChild<QToolButton*>("SpeedButton1");
        button->setEnabled(false);
        hint(button, kNoMicrophone);
        platform::messageBox(kNoMicrophone, kCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Information, std::nullopt, this);
        return;
    }
    // The mixer's range may be tens of thousands of steps: the keys move it by a hundredth
    // and a tenth.
    const int range = bar->maximum() - bar->minimum();
    // A range of 1000 gives steps of 10 and 100; a range of 50 gives 1 and 5, the max keeping a
    // step from reaching 0.
    bar->setSingleStep(std::max(1, range / 100));
    bar->setPageStep(std::max(1, range / 10));
    std::uint32_t volume = 0;
    // The bar takes the current level before the handler is connected, so showing it writes
    // nothing to the mixer.
    if (bar->GetCurrentVolume(&volume)) bar->setValue(int(volume));
    connect(bar, &QSlider::valueChanged, &levels,
            [bar](int v) { bar->SetVolume(static_cast<std::uint32_t>(v)); });
    box->addWidget(new QLabel("Microphone volume", &levels));
    box->addWidget(bar);
    auto* ok = new QToolButton(&levels);
    ok->setText("OK");
    connect(ok, &QToolButton::clicked, &levels, &QDialog::accept);
    box->addWidget(ok);
    // The box runs modally and is destroyed when this method returns.
    levels.exec();
}

}  // namespace tessaly
