/*
 * A modal dialog that edits one caller's record. It has five pages: the caller's call history,
 * drawn from a ring of call records; notes kept in a file per number; the caller's values kept
 * under a key in the settings hive; an answer page with a recordable greeting; and external
 * programs to launch. The constructor builds every page and takes the number from a buffer the
 * caller hands in. LoadCaller then fills the pages. OKClick checks the number and either adopts an
 * existing caller or calls SaveCaller, which writes the hive, the notes, the moved greeting and
 * the number back into that buffer. Shared state (initialNumber_, fileKey_, playerFile_,
 * playerOpen_ and the closing/refusing flags) ties the handlers together, and done stops the timer
 * and player once.
 */
#include "tessaly/caller_form.h"

#include <dlfcn.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "media/alsa_player.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/window_raise.h"
#include "settings/caller_key.h"
#include "settings/settings_store.h"
#include "tessaly/caller_history.h"
#include "tessaly/caller_values.h"
#include "tessaly/file_browse.h"
#include "tessaly/form_focus.h"
#include "tessaly/form_texts.h"
#include "tessaly/greeting_player.h"
#include "tessaly/msn_values.h"
#include "tessaly/note_document.h"
#include "tessaly/placement.h"
#include "tessaly/print_hook.h"
#include "tessaly/text_edit_limit.h"

namespace tessaly {
namespace {

// Warning texts shown through message(); kEmpty and kUnsafe answer the number and cellular checks
// in OKClick, CallerNumberExit and refuse.
constexpr const char* kEmpty = "This field can not be empty";
constexpr const char* kUnsafe = "This field can not hold \\, / or control characters";
constexpr const char* kInternal = "Internal error";
constexpr const char* kExisting = "A caller with this number exists; its settings are shown.";
constexpr const char* kNoPrinter = "No printer is available.";
constexpr const char* kNoLookup =
    "No lookup program is set. Name one on the Lookup page of the options.";
constexpr const char* kPrintFailed = "The form could not be printed.";
// The caller list hands over a key longer than the number field NUL-terminated in a buffer
// of 256 bytes, the longest key name the hive takes and its terminator.
constexpr std::size_t kLongKeyBytes = 255;
// Byte limits shared with the caller values code: they cap typing in the edits and the length of
// texts cut before display or save.
constexpr std::size_t kNumberBytes = kCallerNumberBytes, kNameBytes = kCallerNameBytes,
                      kEmailBytes = kCallerEmailBytes, kProgramBytes = kCallerProgramBytes;
// Subtracted from a call's arrival so the result can be passed to QDateTime as seconds since the
// Unix epoch.
constexpr std::uint32_t kUnixFrom1901 = 2177452800u;

// The UTF-8 text of a field without surrounding blanks, the form in which numbers are compared,
// checked and saved.
std::string trimmed(const QString& s) { return toUtf8(s.trimmed()); }

// The buttons take no focus, so clicking one leaves the focus where it was; clicking Save
// therefore does not finish editing the number field, which is why SaveCaller calls followNumber
// itself.
QToolButton* toolButton(QWidget* parent, const char* name, const char* text, const char* hint) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(hint);
    b->setStatusTip(hint);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// A history picture from the library's resources, at the list's 16 x 14 pixels.
QPixmap historyPicture(const QString& name) {
    // The transparent fill means a missing or invalid resource yields an empty picture instead of
    // uninitialised pixels.
    QPixmap pixmap(16, 14);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(":/tessaly/history/" + name + ".svg");
    if (!renderer.isValid()) return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, 16, 14));
    return pixmap;
}

// The call's state picture left of its kind picture (voice, fax, data), as a report list
// shows its state and small images; a state the pictures do not know shows none.
QIcon historyIcon(std::uint32_t state, int kind) {
    QPixmap pixmap(32, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // Only states 0 to 11 have a picture; a state of 12 or more leaves the left half empty and
    // shows just the kind at x 16.
    if (state < 12) painter.drawPixmap(0, 0, historyPicture(QString("call-state-%1").arg(state)));
    painter.drawPixmap(16, 0, historyPicture(QString("call-kind-%1").arg(kind)));
    return QIcon(pixmap);
}

// Grid lines between the rows and columns of the history.
class GridDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Draws the item as usual, then its bottom and right edges in the palette's Mid colour; save
    // and restore keep that pen from leaking into later painting.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Mid));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->restore();
    }
};

QCheckBox* checkBox(QWidget* parent, const char* name, const char* text) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    return c;
}

// Every edit is capped by limitTyping to the byte size of the field it is saved into.
QLineEdit* lineEdit(QWidget* parent, const char* name, std::size_t bytes) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    limitTyping(e, bytes);
    return e;
}

}  // namespace

// number is a buffer owned by the caller. It is read here and written back by SaveCaller when the
// number field is editable, and it may be null, which leaves the number empty.
TCallerDialog::TCallerDialog(char* number, const std::string& programDirectory, int left,
                             int top, int height, int width, bool numberReadOnly, QWidget* owner)
    : QDialog(owner),
      buffer_(number),
      programDirectory_(programDirectory),
      greeting_(std::make_unique<GreetingPlayer>()) {
    // A trailing slash is added so that paths joined from the program directory by plain
    // concatenation elsewhere stay valid; an empty directory is left empty.
    if (!programDirectory_.empty() && programDirectory_.back() != '/') programDirectory_ += '/';
    setWindowTitle("History");
    setModal(true);
    useToolWindowFrame(*this);
    setSizeGripEnabled(true);

    auto* bar = new QToolBar(this);
    auto* print = toolButton(bar, "BtnPrint", "Print", "Print");
    // Printing starts disabled; syncPrint turns it on once a page change or stepPages runs.
    print->setEnabled(false);
    print_ = print;
    auto* ignore = toolButton(bar, "SpeedButton1", "Ignore", "Ignore & Close");
    auto* ok = toolButton(bar, "OK", "Save", "Save & Close");
    for (QToolButton* b : {print, ignore, ok}) bar->addWidget(b);
    connect(print, &QToolButton::clicked, this, [this] { BtnPrintClick(); });
    connect(ignore, &QToolButton::clicked, this, [this] { CancelClick(); });
    connect(ok, &QToolButton::clicked, this, [this] { OKClick(); });

    pages_ = new QTabWidget(this);
    pages_->setObjectName("PageControl1");
    const auto page = [this](const char* name, const char* caption) {
        auto* p = new QWidget(pages_);
        p->setObjectName(name);
        pages_->addTab(p, caption);
        return p;
    };
    QWidget* p1 = page("Page1", "History");
    QWidget* p2 = page("Page2", "Notes");
    QWidget* p3 = page("Page3", "Info");
    QWidget* p4 = page("Page4", "Answer");
    QWidget* p5 = page("Page5", "Launch");

    history_ = new QTreeWidget(p1);
    history_->setObjectName("ListView1");
    history_->setRootIsDecorated(false);
    history_->setHeaderLabels({"Time", "To", "Comment"});
    history_->setColumnWidth(2, 150);
    history_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    history_->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Matches the 32 x 14 icons that historyIcon builds from two 16 x 14 pictures.
    history_->setIconSize(QSize(32, 14));
    history_->setItemDelegate(new GridDelegate(history_));
    (new QVBoxLayout(p1))->addWidget(history_);
    note_ = new QTextEdit(p2);
    note_->setObjectName("Note");
    (new QVBoxLayout(p2))->addWidget(note_);

    // The page builders create number_, cellular_, email_ and the buttons that the code below
    // reads, so they must run before the number is set.
    buildInfoPage(p3);
    buildAnswerPage(p4);
    buildLaunchPage(p5);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(bar);
    box->addWidget(scrolling(pages_), 1);
    // A tab change by the user updates both the print button and the caption; stepPages blocks
    // this signal.
    connect(pages_, &QTabWidget::currentChanged, this, [this] {
        syncPrint();
        setCaption();
    });

    // Once started, the timer calls keepActive on the form every second; it is stopped around the
    // SMS call and by done.
    timer1_ = new QTimer(this);
    timer1_->setInterval(1000);
    connect(timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });

    std::string text;
    // No terminator within the field's 25 bytes and the one after: the key is longer than
    // the field. The whole name is shown and kept, read-only, so a save writes that key.
    cutNumber_ = buffer_ && strnlen(buffer_, kNumberBytes + 1) > kNumberBytes;
    if (cutNumber_) {
        // A long key is kept up to 255 bytes, the most the caller's 256-byte buffer holds before
        // its terminator.
        text = cutText(std::string(buffer_, strnlen(buffer_, kLongKeyBytes)), kLongKeyBytes);
    } else if (buffer_) {
        // A normal number is read up to its terminator, or up to 25 bytes; for example "0301234"
        // shows as is.
        text = cutText(std::string(buffer_, strnlen(buffer_, kNumberBytes)), kNumberBytes);
    }
    number_->setText(fromUtf8(text));
    initialNumber_ = text;
    placeForm(*this, left, top, height, width);
    // These two names stand for calls without a usable number, so the number, cellular and e-mail
    // fields become read-only and lookup, SMS and mail are disabled.
    if (text == "Unknown" || text == "Unlisted") {
        for (QLineEdit* e : {number_, cellular_, email_}) e->setReadOnly(true);
        for (QToolButton* b : {lookup_, sms_, mail_}) b->setEnabled(false);
    }
    if (numberReadOnly || cutNumber_) number_->setReadOnly(true);
    // fileKey_ names the default greeting file and is compared by followNumber to detect a number
    // change.
    fileKey_ = platform::fileKey(text);
}

TCallerDialog::~TCallerDialog() = default;

void TCallerDialog::buildInfoPage(QWidget* page) {
    auto* info = new QFormLayout(page);
    number_ = lineEdit(page, "CallerNumber", kNumberBytes);
    name_ = lineEdit(page, "CallerName", kNameBytes);
    cellular_ = lineEdit(page, "Cellular", kNumberBytes);
    email_ = lineEdit(page, "EMail", kEmailBytes);
    lookup_ = toolButton(page, "SpeedButton2", "Lookup", "Lookup");
    sms_ = toolButton(page, "SpeedButton3", "SMS", "SMS");
    mail_ = toolButton(page, "SpeedButton4", "E-Mail", "E-Mail");
    // The buttons share one width, and the row without one keeps its room, so the four
    // edits end in line.
    int buttonWidth = 0;
    // The widest of the three buttons' size hints sets the width for all of them and for the empty
    // placeholder.
    for (QToolButton* b : {lookup_, sms_, mail_}) buttonWidth = std::max(buttonWidth, b->sizeHint().width());
    const auto row = [&](const char* label, QLineEdit* edit, QToolButton* button) {
        auto* line = new QHBoxLayout;
        line->addWidget(edit);
        // The name row gets a bare widget of the same width, so its edit ends where the others do.
        QWidget* beside = button ? button : new QWidget(page);
        beside->setFixedWidth(buttonWidth);
        line->addWidget(beside);
        info->addRow(label, line);
    };
    row("Caller number", number_, lookup_);
    row("Caller name", name_, nullptr);
    row("Cellular phone", cellular_, sms_);
    row("E-mail address", email_, mail_);
    connect(lookup_, &QToolButton::clicked, this, [this] { SpeedButton2Click(); });
    connect(sms_, &QToolButton::clicked, this, [this] { SpeedButton3Click(); });
    connect(mail_, &QToolButton::clicked, this, [this] { SpeedButton4Click(); });
    // Leaving the number field checks it for emptiness and may adopt an existing caller with that
    // number.
    connect(number_, &QLineEdit::editingFinished, this, [this] { CallerNumberExit(); });
}

void TCallerDialog::buildAnswerPage(QWidget* page) {
    auto* answer = new QFormLayout(page);
    from_ = new QTimeEdit(page);
    from_->setObjectName("DTPFrom");
    to_ = new QTimeEdit(page);
    to_->setObjectName("DTPTo");
    for (QTimeEdit* t : {from_, to_}) t->setDisplayFormat("HH:mm");
    actions_ = new QComboBox(page);
    actions_->setObjectName("Actions");
    // The item index is what is saved as the action value, so the order of these entries must
    // match the stored values.
    actions_->addItems({"Normal action", "Reject in time period", "Reject always",
                        "Answer in time period", "Answer always", "Never answer"});
    answer->addRow("Start time", from_);
    answer->addRow("Stop time", to_);
    answer->addRow("Action", actions_);
    auto* group = new QGroupBox("Override line defaults", page);
    auto* groupBox = new QVBoxLayout(group);
    rejectFax_ = checkBox(group, "RejectFax", "Don't accept fax");
    rejectMessage_ = checkBox(group, "RejectMessage", "Don't accept voice message");
    personalVoice_ = checkBox(group, "PersonalVoice", "Personal voice message");
    for (QCheckBox* c : {rejectFax_, rejectMessage_, personalVoice_}) groupBox->addWidget(c);
    connect(personalVoice_, &QCheckBox::clicked, this, [this] { PersonalVoiceClick(); });
    auto* media = new QHBoxLayout;
    // The player gets the greeting file only while one is open, and an empty path otherwise; the
    // record button calls back into recordClick.
    for (QToolButton* b : greetingButtons(group, [this](GreetingButton action) {
             greeting_->Press(action, playerOpen_ ? playerFile_ : std::string(),
                              [this] { recordClick(); });
         }))
        media->addWidget(b);
    media->addStretch(1);
    groupBox->addLayout(media);
    answer->addRow(group);
}

void TCallerDialog::buildLaunchPage(QWidget* page) {
    auto* launchGroup = new QGroupBox("External program scheduling", page);
    auto* launch = new QFormLayout(launchGroup);
    (new QVBoxLayout(page))->addWidget(launchGroup);
    enableLaunch_ = checkBox(launchGroup, "EnableLaunch", "Enable program scheduling");
    launch->addRow(enableLaunch_);
    const auto program = [&](const char* label, const char* name, const char* browse,
                             bool programs) {
        QLineEdit* edit = lineEdit(launchGroup, name, kProgramBytes);
        auto* b = toolButton(launchGroup, browse, "...", "Browse");
        // programs chooses what the file browser offers; a cancelled browse returns an empty path
        // and leaves the edit alone.
        connect(b, &QToolButton::clicked, this, [this, edit, programs] {
            const QString path = browseForFile(this, edit->text(), programs);
            if (path.isEmpty()) return;
            edit->setText(fromUtf8(cutText(toUtf8(path), kProgramBytes)));
            // setText does not mark an edit modified, and the save passes each edit's modified
            // flag on, so the browsed path must be flagged here.
            edit->setModified(true);
        });
        auto* line = new QHBoxLayout;
        line->addWidget(edit);
        line->addWidget(b);
        launch->addRow(label, line);
        return edit;
    };
    onCallRun_ = program("On call run program", "OnCallRun", "BrOnCallRun", true);
    onCallParams_ = program("    program arguments", "OnCallParams", "BrOnCallParams", false);
    onClearRun_ = program("On call clear run program", "OnClearRun", "BrOnClearRun", true);
    onClearParams_ = program("   program arguments", "OnClearParams", "BrOnClearParams", false);
    lines_ = new QComboBox(launchGroup);
    lines_->setObjectName("MSNLines");
    lines_->addItem("No lines");
    // Index 0 is no lines, 1 to 10 are the MSNs and 11 is all lines, the index LoadCaller selects
    // before reading values.
    for (int i = 1; i <= 10; ++i) lines_->addItem(QString("MSN %1").arg(i));
    lines_->addItem("All lines");
    services_ = new QComboBox(launchGroup);
    services_->setObjectName("Services");
    services_->addItems({"All call types", "Telephony", "Fax G2/G3", "64 Kb data call",
                         "56 Kb data call", "Fax G4"});
    launch->addRow("Lines", lines_);
    launch->addRow("Services", services_);
}

std::string TCallerDialog::numberText() const { return trimmed(number_->text()); }

// The order must match the text slots of CallerValues: 0 name, 1 cellular, 2 e-mail, then the four
// launch fields.
QLineEdit* TCallerDialog::textEdit(int text) const {
    QLineEdit* const edits[kCallerTexts] = {name_,       cellular_,     email_,        onCallRun_,
                                            onCallParams_, onClearRun_, onClearParams_};
    return edits[text];
}

void TCallerDialog::message(const char* text) {
    platform::messageBox(text, kFormCaption, platform::BoxButtons::Ok, platform::BoxIcon::Warning,
                         std::nullopt, this);
}

void TCallerDialog::syncPrint() {
    // Printing is offered on the History and Notes pages.
    print_->setEnabled(pages_->currentIndex() <= 1);
}

// Moves forward steps pages, wrapping around; for example, from History (0) a step of 2 reaches
// Info (2), and from Launch (4) a step of 2 reaches Notes (1).
void TCallerDialog::stepPages(int steps) {
    // Stepping while loading is no page change of the user's: the caption stays.
    const QSignalBlocker quiet(pages_);
    // With the signal blocked, setCaption is not called, so syncPrint must be called directly
    // after the index change.
    pages_->setCurrentIndex((pages_->currentIndex() + steps) % pages_->count());
    syncPrint();
}

// The combo boxes are reset before any values are read, so a caller without a key shows normal
// action, all lines and all call types.
void TCallerDialog::LoadCaller(const unsigned char* ring, int count, int head, int startPage) {
    if (startPage >= 0) stepPages(startPage);
    actions_->setCurrentIndex(0);
    lines_->setCurrentIndex(11);
    services_->setCurrentIndex(0);
    // With no number or no call ring, only the keep-active timer starts: no history, notes or
    // values are loaded and the caption stays as set.
    if (numberText().empty() || !ring) {
        timer1_->start();
        return;
    }
    fillHistory(ring, count, head);
    loadNotes();
    // A number without a readable key, or one that fails the safety check, opens on the Info page,
    // two pages on from the current one.
    if (!loadValues()) stepPages(2);
    setCaption();
    timer1_->start();
}

void TCallerDialog::fillHistory(const unsigned char* ring, int count, int head) {
    // The "Unknown" entry matches calls recorded with an empty number.
    const std::string match = numberText() == "Unknown" ? std::string() : numberText();
    const QLocale locale;
    // Each call is inserted at row 0, so the list shows the calls in the reverse of the order
    // callerHistory returns them.
    for (const HistoryCall& call : callerHistory(ring, count, head, match)) {
        const QDateTime at =
            QDateTime::fromSecsSinceEpoch(qint64(call.arrival) - qint64(kUnixFrom1901)).toLocalTime();
        QString time = locale.toString(at.date(), QLocale::ShortFormat);
        // The time is added only when it is not exactly midnight; a call at 00:00:00 shows the
        // date alone.
        if (at.time() != QTime(0, 0)) time += " " + locale.toString(at.time(), QLocale::LongFormat);
        auto* item = new QTreeWidgetItem({time, fromUtf8(call.to), fromUtf8(call.comment)});
        // The raw state and kind stay on the row as user data next to the picture built from them.
        item->setData(0, Qt::UserRole, int(call.state));
        item->setData(0, Qt::UserRole + 1, call.kind);
        item->setIcon(0, historyIcon(call.state, call.kind));
        history_->insertTopLevelItem(0, item);
    }
    if (history_->topLevelItemCount() > 0) {
        history_->resizeColumnToContents(0);
        history_->resizeColumnToContents(1);
    }
}

void TCallerDialog::loadNotes() {
    std::string bytes;
    // The number names the notes file inside the program directory.
    const NotesRead read = readNotesFile(notesFile(programDirectory_, numberText()), bytes);
    // A file the editor cannot show is left as it is by a save that did not edit the notes.
    notesNotShown_ = read == NotesRead::Unreadable;
    if (read == NotesRead::Read) loadNoteDocument(*note_->document(), bytes);
}

bool TCallerDialog::loadValues() {
    platform::RegNode root;
    // One failed hive load leaves both product and caller key null: the info mask falls back to 1
    // and false is returned.
    const bool loaded = platform::Hive::atDefaultPath().load(root).ok();
    const platform::RegNode* product = loaded ? root.subkey(orvelin::settings::kProductKey) : nullptr;
    const std::uint32_t infoMask = product ? product->readDword("Info Mask", 1) : 1;
    // SMS is offered only when both bits of 0x18 are set; with the default mask of 1, 1 & 0x18 is
    // 0 and the button stays disabled.
    sms_->setEnabled((infoMask & 0x18) == 0x18);
    const platform::RegNode* key = loaded ? root.subkey(callerKey(numberText())) : nullptr;
    // The SMS state above is applied even when no caller values are loaded.
    if (!key || !orvelin::settings::isSafeCallerKey(numberText())) return false;
    const CallerValues v = readCallerValues(*key);
    for (int i = 0; i < kCallerTexts; ++i) textEdit(i)->setText(fromUtf8(v.texts[i]));
    // The cellular number as loaded is passed to writeCaller, so the save can tell whether it
    // changed.
    loadedCellular_ = trimmed(cellular_->text());
    rejectFax_->setChecked(v.rejectFax);
    from_->setTime(v.from);
    to_->setTime(v.to);
    actions_->setCurrentIndex(v.action);
    // A value the key does not hold shows its default, never what the form showed before.
    enableLaunch_->setChecked(v.launch);
    lines_->setCurrentIndex(v.line);
    services_->setCurrentIndex(v.service);
    personalVoice_->setChecked(v.personalVoice);
    rejectMessage_->setChecked(v.rejectMessage);
    // A checked personal voice opens the greeting now; otherwise any playback stops and the player
    // is closed.
    if (personalVoice_->isChecked()) {
        openGreeting();
    } else {
        greeting_->Halt();
        playerOpen_ = false;
    }
    return true;
}

std::string TCallerDialog::defaultGreeting(const std::string& fileKey) const {
    // For example, a program directory of /opt/x/ and a key of 0301234 give
    // /opt/x/Answer/0301234.wav.
    return platform::joinPath(programDirectory_, "Answer", fileKey + ".wav");
}

void TCallerDialog::followNumber(const std::string& number) {
    const std::string key = platform::fileKey(number);
    // An unchanged key keeps playerFile_, so a personal greeting path chosen by openGreeting
    // survives repeated checks of the same number.
    if (key == fileKey_) return;
    // The program plays a caller's greeting from the file named by the number it answers.
    fileKey_ = key;
    playerFile_ = defaultGreeting(fileKey_);
}

bool TCallerDialog::adoptExistingCaller() {
    // Only a new caller (empty initial number) with a non-empty, safe number is considered, and a
    // number with the same key name as the one already adopted is not adopted again.
    const std::string number = numberText();
    if (!initialNumber_.empty() || number.empty() || !orvelin::settings::isSafeCallerKey(number) ||
        platform::sameKeyName(number, adopted_))
        return false;
    platform::RegNode root;
    if (!platform::Hive::atDefaultPath().load(root).ok() || !root.subkey(callerKey(number)))
        return false;
    // A new caller typed with the number of a known one edits that caller: its values are
    // shown, and what was typed so far stays.
    adopted_ = number;
    std::vector<std::pair<QLineEdit*, QString>> typed;
    // Edits the user changed are saved before loadValues overwrites them, then restored and marked
    // modified so the save writes them.
    for (int i = 0; i < kCallerTexts; ++i)
        if (QLineEdit* e = textEdit(i); e->isModified()) typed.emplace_back(e, e->text());
    loadValues();
    for (const auto& [edit, text] : typed) {
        edit->setText(text);
        edit->setModified(true);
    }
    adoptNotes();
    setCaption();
    return true;
}

void TCallerDialog::adoptNotes() {
    // The notes are reloaded from the adopted number's file; typed text is captured once, before
    // any caller's notes were shown.
    QTextDocument& document = *note_->document();
    // Text typed before any caller's notes were shown is the user's own: it follows every
    // adopted number, after that caller's notes, so a save replaces nothing unseen.
    if (!callerNotesShown_ && document.isModified() && !document.isEmpty())
        typedNotes_ = QTextDocumentFragment(&document);
    callerNotesShown_ = true;
    document.clear();
    loadNotes();
    if (typedNotes_.isEmpty()) {
        document.setModified(false);
        return;
    }
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    // A new block is started only when loaded notes precede, so the typed text begins its own
    // paragraph.
    if (!document.isEmpty()) cursor.insertBlock();
    cursor.insertFragment(typedNotes_);
    // With typed text appended, the notes count as modified and are written on save; without it
    // they count as unchanged.
    document.setModified(true);
}

void TCallerDialog::CallerNumberExit() {
    // The box of a refused save takes the focus from the field: one box says it.
    if (closing_ || refusingNumber_) return;
    const std::string number = numberText();
    if (number.empty()) {
        // The flag resets when the box returns, so an editingFinished raised while the box holds
        // the focus is ignored.
        const QScopedValueRollback<bool> refusing(refusingNumber_, true);
        message(kEmpty);
        return;
    }
    // The greeting file follows the new number before any adoption loads that caller's values.
    followNumber(number);
    if (adoptExistingCaller()) message(kExisting);
}

void TCallerDialog::setCaption() {
    // For example, the Info page with number 0301234 and name Smith gives "Info for 0301234
    // Smith"; a blank name adds nothing.
    QString caption = pages_->tabText(pages_->currentIndex()) + " for " + number_->text();
    if (!name_->text().trimmed().isEmpty()) caption += " " + name_->text().trimmed();
    setWindowTitle(caption);
}

// The greeting is the caller's PersonalWav value from the hive if set, else the default file named
// after fileKey_.
void TCallerDialog::openGreeting() {
    std::string personal;
    platform::RegNode root;
    if (platform::Hive::atDefaultPath().load(root).ok())
        if (const platform::RegNode* key = root.subkey(callerKey(numberText())))
            personal = key->string("PersonalWav", kProgramBytes).value_or("");
    const std::string fallback = defaultGreeting(fileKey_);
    playerFile_ = personal.empty() ? fallback : personal;
    playerOpen_ = true;
    if (orvelin::media::ReadWaveSound(playerFile_)) return;
    // A beep stands in only where there is no greeting at all: a file that exists is never
    // replaced.
    std::error_code ec;
    if (!std::filesystem::exists(fallback, ec))
        std::filesystem::copy_file(platform::joinPath(programDirectory_, "Answer", "Ding.wav"),
                                   fallback, ec);
    // If the greeting still cannot be read, the player is closed and no file is kept.
    if (!orvelin::media::ReadWaveSound(playerFile_)) {
        playerFile_.clear();
        playerOpen_ = false;
    }
}

void TCallerDialog::PersonalVoiceClick() {
    if (personalVoice_->isChecked()) {
        openGreeting();
    } else {
        greeting_->Halt();
        playerOpen_ = false;
    }
}

// Recording needs Ding.wav to be readable; without it, or when Record returns nonzero, a media
// error box is shown and the player state is left as it was.
void TCallerDialog::recordClick() {
    greeting_->Halt();
    if (!orvelin::media::ReadWaveSound(platform::joinPath(programDirectory_, "Answer", "Ding.wav"))) {
        message(kMediaError);
        return;
    }
    // A recording with no file chosen goes to the number's default greeting.
    if (playerFile_.empty()) playerFile_ = defaultGreeting(fileKey_);
    if (greeting_->Record() != 0) {
        message(kMediaError);
        return;
    }
    playerOpen_ = true;
}

bool TCallerDialog::refuse(const std::string& text, QLineEdit* field) {
    // An empty text passes; a text that fails the caller-key check brings up the Info page,
    // focuses the field and shows one box.
    if (text.empty() || orvelin::settings::isSafeCallerKey(text)) return false;
    pages_->setCurrentWidget(findChild<QWidget*>("Page3"));
    field->setFocus();
    message(kUnsafe);
    return true;
}

// The checks run in order: empty number, unsafe number or cellular, then adoption. Adoption shows
// the existing caller's values instead of saving, so the user saves with a second click.
void TCallerDialog::OKClick() {
    const std::string number = numberText();
    if (number.empty()) {
        // A box already open for an empty number is not followed by a second one.
        if (refusingNumber_) return;
        const QScopedValueRollback<bool> refusing(refusingNumber_, true);
        pages_->setCurrentWidget(findChild<QWidget*>("Page3"));
        number_->setFocus();
        message(kEmpty);
        return;
    }
    if (refuse(number, number_) || refuse(trimmed(cellular_->text()), cellular_)) return;
    if (adoptExistingCaller()) {
        message(kExisting);
        return;
    }
    timer1_->stop();
    // A failed save still closes the form, with result 2 rather than Accepted.
    if (!SaveCaller()) {
        message(kSaveFailed);
        done(2);
        return;
    }
    done(QDialog::Accepted);
}

void TCallerDialog::CancelClick() {
    // Clearing the notes' modified flag marks the typed notes as unchanged before the form closes
    // with result 2.
    note_->document()->setModified(false);
    timer1_->stop();
    done(2);
}

bool TCallerDialog::SaveCaller() {
    const std::string number = numberText();
    if (number.empty()) return false;
    // The number goes back into the caller's buffer only when the field was editable; a read-only
    // field, a long key or an "Unknown" caller, leaves the buffer as handed in.
    if (buffer_ && !number_->isReadOnly()) {
        const std::string out = cutText(number, kNumberBytes);
        // cutText limits the number to 25 bytes, and the copy includes its terminator.
        std::memcpy(buffer_, out.c_str(), out.size() + 1);
    }
    const bool changed = number != initialNumber_;
    // Saved without leaving the number field: the greeting still follows the number.
    followNumber(number);
    greeting_->Halt();
    bool keptRecording = false;
    // A recording is kept only when a player file is set, the personal voice box is checked and
    // something was recorded; the result decides which box is shown.
    if (!playerFile_.empty() && personalVoice_->isChecked() && greeting_->HasRecording()) {
        const GreetingRecorder::SaveResult saved = greeting_->Keep(playerFile_);
        keptRecording = saved == GreetingRecorder::SaveResult::Saved;
        if (saved == GreetingRecorder::SaveResult::NothingRecorded) message(kNothingRecorded);
        if (saved == GreetingRecorder::SaveResult::Failed) message(kMediaError);
    }
    // Only the letter case changed: the hive holds one key for both spellings.
    const bool respelled = changed && !initialNumber_.empty() && platform::sameKeyName(number, initialNumber_);

    CallerSave save;
    save.number = number;
    save.initialNumber = initialNumber_;
    save.changed = changed;
    save.respelled = respelled;
    for (int i = 0; i < kCallerTexts; ++i) {
        save.values.texts[i] = toUtf8(textEdit(i)->text());
        save.modified[i] = textEdit(i)->isModified();
    }
    save.values.rejectFax = rejectFax_->isChecked();
    save.values.from = from_->time();
    save.values.to = to_->time();
    save.values.action = actions_->currentIndex();
    save.values.launch = enableLaunch_->isChecked();
    save.values.line = lines_->currentIndex();
    save.values.service = services_->currentIndex();
    save.values.personalVoice = personalVoice_->isChecked();
    save.values.rejectMessage = rejectMessage_->isChecked();
    save.loadedCellular = loadedCellular_;
    save.cellular = trimmed(cellular_->text());
    CallerWritten written;
    // writeCaller runs inside the hive update and fills written; on failure the hive's message
    // goes to stderr and OKClick shows the save error.
    const platform::RegResult r = platform::Hive::atDefaultPath().update(
        [&](platform::RegNode& root) { return writeCaller(root, save, written); });
    if (!r.ok()) {
        std::fprintf(stderr, "settings library: %s\n", r.message.c_str());
        return false;
    }
    // A rename onto another caller's key leaves that caller's greeting where it is.
    if (changed && !initialNumber_.empty() && (!written.targetExisted || respelled))
        carryGreeting(initialNumber_, number, keptRecording);
    // Notes are written when edited, or when writeCaller asks to write everything, unless the
    // existing file could not be shown.
    if (note_->document()->isModified() || (written.writeAll && !notesNotShown_))
        writeNotesFile(programDirectory_, number, noteDocumentRtf(*note_->document()));
    return true;
}

void TCallerDialog::carryGreeting(const std::string& from, const std::string& to,
                                  bool recorded) {
    // The program plays a caller's greeting from the file named by its number, so a renamed
    // caller's greeting goes with it, unless one was just recorded under the new number.
    const std::string oldFile = defaultGreeting(platform::fileKey(from));
    const std::string newFile = defaultGreeting(platform::fileKey(to));
    std::error_code ec;
    // Nothing moves when both numbers name the same file or the old greeting does not exist.
    if (oldFile == newFile || !std::filesystem::exists(oldFile, ec)) return;
    // A greeting just recorded under the new number is not overwritten by the old one.
    if (recorded && playerFile_ == newFile) return;
    std::filesystem::rename(oldFile, newFile, ec);
    if (ec)
        std::fprintf(stderr, "settings library: the greeting %s could not be moved to %s: %s\n",
                     oldFile.c_str(), newFile.c_str(), ec.message().c_str());
}

// The number is copied to the clipboard first, so it is available even when only a window is
// raised.
void TCallerDialog::SpeedButton2Click() {
    QApplication::clipboard()->setText(number_->text());
    platform::RegNode root;
    const platform::RegNode* product = platform::Hive::atDefaultPath().load(root).ok()
                                           ? root.subkey(orvelin::settings::kProductKey)
                                           : nullptr;
    const std::string title =
        product ? product->string("LookupWindow", kProgramBytes).value_or("") : "";
    const std::string app = product ? product->string("LookupApp", kProgramBytes).value_or("") : "";
    // The number goes into the first "%s" inside one word, never splitting the command.
    const platform::Placeholder number[] = {{"%s", toUtf8(number_->text())}};
    const std::vector<std::string> words = platform::substitutePlaceholders(
        platform::splitCommandLine(app), number, platform::Occurrences::First);
    // A running window whose title matches the LookupWindow value, ignoring case, is raised
    // instead of starting a second lookup.
    if (!title.empty() && platform::raiseTopLevelWindow(title, platform::TitleMatch::IgnoreCase))
        return;
    // Neither a matching window nor a lookup command leaves only the box that says how to set one.
    if (words.empty()) {
        message(kNoLookup);
        return;
    }
    start(words);
}

void TCallerDialog::SpeedButton4Click() {
    const std::string address = trimmed(email_->text());
    if (address.empty()) return;
    // The desktop's handler of mail addresses opens a new message.
    start({"xdg-open", "mailto:" + address});
}

void TCallerDialog::start(const std::vector<std::string>& argv) {
    // Nothing of this library may watch the program: the library is unloaded when the
    // form closes.
    const std::string error = platform::spawnDetachedProgram(argv);
    // The form has no status line: a box, so a click never just does nothing.
    if (!error.empty()) message(("Could not start the program.\n\n" + error).c_str());
}

// The grab is taken first, so it shows the form exactly as displayed when Print was clicked.
void TCallerDialog::BtnPrintClick() {
    // The client area as it is shown, printed at the size it has on the screen, or smaller
    // where that would not fit the page: always one whole page.
    const QPixmap image = grab();
    QPrinter printer(QPrinter::HighResolution);
    // A non-empty test file name sends the output to a PDF file, which needs no installed printer.
    const std::string file = printToFileForTests();
    if (!file.empty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(fromUtf8(file));
    } else if (QPrinterInfo::defaultPrinter().isNull()) {
        message(kNoPrinter);
        return;
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
        message(kPrintFailed);
        return;
    }
    // sx and sy convert screen pixels to printer pixels; for example, a 1200 dpi printer and a 96
    // dpi screen give 12.5.
    const double sx = double(printer.logicalDpiX()) / logicalDpiX();
    const double sy = double(printer.logicalDpiY()) / logicalDpiY();
    const QSizeF size = image.deviceIndependentSize();
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    double fit = 1.0;
    if (size.width() > 0 && size.height() > 0)
        fit = std::min({1.0, page.width() / (size.width() * sx), page.height() / (size.height() * sy)});
    painter.scale(sx * fit, sy * fit);
    painter.drawPixmap(0, 0, image);
    if (!painter.end()) message(kPrintFailed);
}

void TCallerDialog::SpeedButton3Click() {
    if (cellular_->text().isEmpty()) return;
    // The running program's client window, reached through the function it exports.
    using SendFn = int (*)(unsigned, const char*);
    // The function is looked up among the symbols already loaded in the running process; when it
    // is absent, only the internal error box is shown.
    auto send = reinterpret_cast<SendFn>(dlsym(RTLD_DEFAULT, "orvelin_send_settings_changed_v1"));
    if (!send) {
        message(kInternal);
        return;
    }
    // The form is hidden and its timer stopped for the duration of the call, then shown, raised
    // and the timer restarted whatever the call returned.
    timer1_->stop();
    hide();
    const std::string text = toUtf8(cellular_->text());
    const int rc = send(0x2020, text.c_str());
    show();
    raise();
    timer1_->start();
    if (rc < 0) message(kInternal);
}

// Each tick of the one-second timer keeps the form active.
void TCallerDialog::Timer1Timer() { keepActive(*this); }

// The first call stops the timer and the greeting player; later calls skip that. Any result other
// than Accepted becomes 2, so reject(), with 0, closes with 2.
void TCallerDialog::done(int result) {
    if (!closing_) {
        closing_ = true;
        timer1_->stop();
        greeting_->Halt();
    }
    QDialog::done(result == QDialog::Accepted ? result : 2);
}

}  // namespace tessaly
