/*
 * Runs a modal dialog that edits per-MSN and per-controller call settings stored in the registry
 * hive. A tree lists controllers and their MSNs, each item carrying an index into settings_.nodes,
 * or -1 for a controller. A two-column grid shows labels and values for the selected item.
 * TreeView1Changing writes grid values back into settings_ before the selection moves and again on
 * close, and done() saves them through SaveSettings when changed_ is set. A GreetingPlayer plays
 * and records each MSN's greeting file, and a pending recording is written out when the node
 * changes.
 */
#include "tessaly/msn_form.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSplitter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>

#include "media/alsa_player.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "tessaly/form_focus.h"
#include "tessaly/form_texts.h"
#include "tessaly/greeting_player.h"
#include "tessaly/placement.h"
#include "tessaly/text_edit_limit.h"

namespace tessaly {

// The grid, with a way to take over what an open cell editor holds.
class MsnGrid : public QTableWidget {
  public:
    using QTableWidget::QTableWidget;
    bool editing() const { return state() == EditingState; }
    // Pushes an open editor's text into its item and closes the editor. It is called before
    // toggling, before switching nodes and on label clicks, so typed text is not lost.
    void commitEditor() {
        if (state() != EditingState) return;
        if (QWidget* editor = indexWidget(currentIndex())) {
            commitData(editor);
            closeEditor(editor, QAbstractItemDelegate::NoHint);
        }
    }
};

namespace {

constexpr const char* kRestart = "Orvelin must be restarted for the changes to take effect.";
// Row 0 shows the CIP mask and row 5 the info mask in hex. The other rows are yes/no flags built
// from fixed bit groups.
constexpr const char* kControllerLabels[8] = {"Listen to:", " -everything", " -telephony",
                                              " -data",     " -fax",        "Info mask:",
                                              "-general",   "-extended"};
constexpr const char* kMsnLabels[8] = {"MSN number",         "Display text",
                                       "Popup on call",      "Log incoming calls",
                                       "Answer incoming calls", "Handle incoming fax",
                                       "Answering delay",    "Max recording time"};
// Grid rows of an MSN, in the order of kMsnLabels.
enum MsnRow { Number, Name, Popup, Log, Answer, Fax, Delay, MaxTime };
constexpr int kColumnWidth = 164;

// Pads to four hex digits but never truncates: 0x12 gives "0x0012", and 0x10012 gives "0x10012".
QString hex(std::uint32_t v) { return "0x" + QString::number(v, 16).toUpper().rightJustified(4, '0'); }
QString yesNo(bool b) { return b ? TMSNform::kYes : TMSNform::kNo; }
// Rows Popup through Fax are yes/no toggles, not typed text.
bool isFlagRow(int row) { return row >= Popup && row <= Fax; }

// Edits hold no more than the program reads: bytes of text, digits of seconds.
class CellDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        auto* edit = qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
        // Only line editors get a limit; any other editor yields no editor at all.
        if (!edit) return nullptr;
        const int row = index.row();
        // Only MSN text rows are editable, so this sees Delay and MaxTime, which take digits only,
        // and Number and Name, which are limited in bytes.
        if (row == Delay || row == MaxTime) {
            const int digits = row == Delay ? kDelayDigits : kMaxTimeDigits;
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QString("[0-9]{0,%1}").arg(digits)), edit));
        } else {
            limitTyping(edit, row == Number ? kMsnNumberBytes : kMsnNameBytes);
        }
        return edit;
    }
};

std::string withSlash(std::string dir) {
    // "/opt/x" becomes "/opt/x/". An empty directory stays empty, so greeting paths become
    // relative.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

TMSNform::TMSNform(const std::string& programDirectory, int controllers, bool faxCapable,
                   int left, int top, int height, int width, QWidget* owner)
    : QDialog(owner),
      programDirectory_(withSlash(programDirectory)),
      faxCapable_(faxCapable),
      greeting_(std::make_unique<GreetingPlayer>()) {
    setWindowTitle("MSN settings");
    setModal(true);
    useToolWindowFrame(*this);
    setSizeGripEnabled(true);
    placeForm(*this, left, top, height, width);

    auto* bar = new QToolBar(this);
    // Ignore and Save show their pictures, so that every button fits the narrowest form.
    const auto tool = [&](const char* name, const char* hint, QStyle::StandardPixmap icon,
                          auto handler) {
        auto* b = new QToolButton(bar);
        b->setObjectName(name);
        b->setText(name);
        b->setIcon(style()->standardIcon(icon));
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);
        b->setToolTip(hint);
        b->setStatusTip(hint);
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QToolButton::clicked, this, handler);
        bar->addWidget(b);
        return b;
    };
    tool("Ignore", "Ignore & Close", QStyle::SP_DialogCancelButton, [this] { IgnoreClick(); });
    tool("Save", "Save & Close", QStyle::SP_DialogSaveButton, [this] { SaveClick(); });
    bar->addSeparator();
    // Every button acts on the current playerFile_; Record goes to recordClick, which picks the
    // target path.
    for (QToolButton* b : greetingButtons(bar, [this](GreetingButton action) {
             greeting_->Press(action, playerFile_, [this] { recordClick(); });
         }))
        bar->addWidget(b);

    auto* split = new QSplitter(this);
    tree_ = new QTreeWidget(split);
    tree_->setObjectName("TreeView1");
    tree_->setHeaderHidden(true);
    grid_ = new MsnGrid(8, 2, split);
    grid_->setObjectName("StringGrid1");
    grid_->horizontalHeader()->hide();
    grid_->verticalHeader()->hide();
    grid_->setColumnWidth(0, kColumnWidth);
    grid_->setColumnWidth(1, kColumnWidth);
    grid_->verticalHeader()->setDefaultSectionSize(18);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Clicks are not triggers; StringGrid1Click opens the editor itself for text rows.
    grid_->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed);
    grid_->setItemDelegate(new CellDelegate(grid_));
    // Lets printable keys be caught before the grid starts an editor on them.
    grid_->installEventFilter(this);
    for (int row = 0; row < 8; ++row) {
        auto* label = new QTableWidgetItem(kMsnLabels[row]);
        // Label cells are neither selectable nor editable.
        label->setFlags(Qt::ItemIsEnabled);
        grid_->setItem(row, 0, label);
        auto* value = new QTableWidgetItem();
        value->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        grid_->setItem(row, 1, value);
    }
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    status_ = new QStatusBar(this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addWidget(bar);
    box->addWidget(split, 1);
    box->addWidget(status_);

    platform::RegNode root;
    const bool loaded = platform::Hive::atDefaultPath().load(root).ok();
    // When the hive cannot be loaded, loadMsnSettings gets a null root.
    settings_ = loadMsnSettings(loaded ? &root : nullptr, controllers, faxCapable_);
    // Whole controllers only: with 3 MSNs per controller and 7 nodes, two controllers are listed
    // and the seventh node is not.
    const int count = int(settings_.nodes.size()) / kMsnsPerController;
    for (int c = 0; c < count; ++c) {
        auto* controller = new QTreeWidgetItem(tree_, {QString("Controller %1").arg(c + 1)});
        controller->setData(0, Qt::UserRole, -1);
        for (int k = 0; k < kMsnsPerController; ++k) {
            auto* msn = new QTreeWidgetItem(controller, {QString("MSN%1").arg(k + 1)});
            // Controller c, MSN k maps to node c * kMsnsPerController + k; for example, the second
            // controller's third MSN is kMsnsPerController + 2.
            msn->setData(0, Qt::UserRole, c * kMsnsPerController + k);
        }
    }
    if (tree_->topLevelItemCount() > 0) tree_->topLevelItem(0)->setExpanded(true);
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now) {
        // Must run first: current_ still names the old node, so its grid values are stored before
        // TreeView1Change moves current_.
        TreeView1Changing();
        TreeView1Change(now);
    });
    connect(grid_, &QTableWidget::cellClicked, this, [this](int r, int c) { StringGrid1Click(r, c); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this,
            [this](int r, int c) { StringGrid1DblClick(r, c); });

    timer1_ = new QTimer(this);
    timer1_->setInterval(1000);
    connect(timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
    timer1_->start();
    // Viewport resizes drive fitColumns.
    grid_->viewport()->installEventFilter(this);
    // The tree takes what it needs up to a quarter of the form; the grid the rest.
    const int formWidth = QWidget::width();
    // A form 800 wide whose tree wants 300 gives the tree 200 and the grid 600.
    const int treeWidth = std::min(tree_->sizeHint().width(), formWidth / 4);
    split->setSizes({treeWidth, std::max(formWidth - treeWidth, 1)});
}

void TMSNform::fitColumns() {
    // Each column keeps its design width where there is room. Where there is not, the
    // labels keep the room they need and the values the rest, so neither is cut first.
    const int room = grid_->viewport()->width();
    // For example, a viewport of 400 holds both 164-wide columns.
    if (room >= 2 * kColumnWidth) {
        grid_->setColumnWidth(0, kColumnWidth);
        grid_->setColumnWidth(1, kColumnWidth);
        return;
    }
    int labels = 0;
    const QFontMetrics metrics(grid_->font());
    // Both label sets are measured, since the same column shows either one.
    for (const char* const* set : {kMsnLabels, kControllerLabels})
        for (int row = 0; row < 8; ++row)
            labels = std::max(labels, metrics.horizontalAdvance(set[row]));
    const int padding = 2 * grid_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid_) + 8;
    // The value column must hold the widest hex text, "0x10012", plus padding.
    const int values = metrics.horizontalAdvance(hex(0x10012)) + padding;
    // With room 250, labels plus padding 140 and values 70, this is min(164, 140, 180) = 140, and
    // column 1 gets 110.
    grid_->setColumnWidth(0, std::max(1, std::min({kColumnWidth, labels + padding, room - values})));
    grid_->setColumnWidth(1, std::max(room - grid_->columnWidth(0), 1));
}

TMSNform::~TMSNform() = default;

MsnNode* TMSNform::currentNode() {
    // A negative index, as for a controller item, means no MSN node.
    return current_ < 0 ? nullptr : &settings_.nodes[std::size_t(current_)];
}

std::string TMSNform::greetingPath(const MsnNode* node) const {
    // A controller gives "Answer/Welcome.wav"; an MSN whose msn is 3 gives "Answer/Welcome3.wav".
    const std::string k = node ? std::to_string(node->msn) : "";
    return programDirectory_ + "Answer/Welcome" + k + ".wav";
}

bool TMSNform::openPlayerFile(const std::string& path) {
    // An unreadable file leaves playerFile_ empty, so Play plays nothing.
    playerFile_ = orvelin::media::ReadWaveSound(path) ? path : std::string();
    return !playerFile_.empty();
}

void TMSNform::TreeView1Change(QTreeWidgetItem* node) {
    if (!node) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const int index = node->data(0, Qt::UserRole).toInt();
    current_ = index;
    const MsnNode* n = currentNode();
    if (n) {
        QTreeWidgetItem* controller = node->parent();
        setWindowTitle(QString("MSN settings. Controller %1 MSN%2")
                           .arg(tree_->indexOfTopLevelItem(controller) + 1)
                           .arg(controller->indexOfChild(node) + 1));
    } else {
        setWindowTitle("Controller settings.");
    }
    const std::string greeting = greetingPath(n);
    // While a recording is pending, playerFile_ keeps the path chosen when recording began.
    if (!greeting_->HasRecording()) {
        const std::string ding = programDirectory_ + "Answer/Ding.wav";
        // Without a greeting file for this node, Ding.wav is what Play plays.
        openPlayerFile(std::filesystem::exists(greeting) ? greeting : ding);
    }
    for (int row = 0; row < 8; ++row) {
        grid_->item(row, 0)->setText(n ? kMsnLabels[row] : kControllerLabels[row]);
        QTableWidgetItem* cell = grid_->item(row, 1);
        const bool text = n && !isFlagRow(row);
        // Flag rows and every controller row change only by click or key, never by typing.
        cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable |
                       (text ? Qt::ItemIsEditable : Qt::NoItemFlags));
    }
    if (n) {
        const QString values[8] = {QString::fromStdString(n->number), QString::fromStdString(n->name),
                                   yesNo(n->popup), yesNo(n->log), yesNo(n->answer), yesNo(n->fax),
                                   QString::fromStdString(n->delay),
                                   QString::fromStdString(n->maxTime)};
        for (int row = 0; row < 8; ++row) grid_->item(row, 1)->setText(values[row]);
    } else {
        showControllerMasks();
    }
    QApplication::restoreOverrideCursor();
}

void TMSNform::showControllerMasks() {
    const std::uint32_t cip = settings_.cipMask, info = settings_.infoMask;
    // Any set bit of a group shows yes. A CIP mask of 0x10 shows yes for both telephony and fax,
    // since both groups contain 0x10.
    const QString values[8] = {hex(cip), yesNo(cip & 1), yesNo(cip & 0x10012), yesNo(cip & 0x104),
                               yesNo(cip & 0x20010), hex(info), yesNo(info & 1), yesNo(info & 0x18)};
    for (int row = 0; row < 8; ++row) grid_->item(row, 1)->setText(values[row]);
}

void TMSNform::recomputeMasks() {
    const auto yes = [this](int row) { return grid_->item(row, 1)->text() == kYes; };
    // The masks are rebuilt from whole groups, so a loaded 0x10 with telephony and fax shown yes
    // becomes 0x10012 | 0x20010 = 0x30012.
    settings_.cipMask = (yes(1) ? 1u : 0u) | (yes(2) ? 0x10012u : 0u) | (yes(3) ? 0x104u : 0u) |
                        (yes(4) ? 0x20010u : 0u);
    settings_.infoMask = (yes(6) ? 1u : 0u) | (yes(7) ? 0x18u : 0u);
    grid_->item(0, 1)->setText(hex(settings_.cipMask));
    grid_->item(5, 1)->setText(hex(settings_.infoMask));
}

void TMSNform::toggle(int row) {
    QTableWidgetItem* cell = grid_->item(row, 1);
    // Any text other than kYes flips to kYes.
    cell->setText(cell->text() == kYes ? kNo : kYes);
}

void TMSNform::afterEdit(int row) {
    const auto set = [this](int r, const char* v) { grid_->item(r, 1)->setText(v); };
    const bool yes = grid_->item(row, 1)->text() == kYes;
    // Answer and Fax exclude each other, and Fax is forced to no without fax capability.
    if (row == Answer && yes) set(Fax, kNo);
    if (row == Fax && yes) set(Answer, kNo);
    if (row == Fax && !faxCapable_) set(Fax, kNo);
}

void TMSNform::StringGrid1Click(int row, int column) {
    // The label column and rows outside the grid only commit an open editor.
    if (column == 0 || row < 0 || row >= 8) {
        grid_->commitEditor();
        return;
    }
    if (!currentNode()) {
        // The hex rows 0 and 5 are not toggled. "Everything" (row 1) clears rows 2 to 4, and a yes
        // in any of those clears row 1.
        if (!tree_->currentItem() || row == 0 || row == 5) return;
        toggle(row);
        changed_ = true;
        const bool yes = grid_->item(row, 1)->text() == kYes;
        if (row == 1 && yes)
            for (int r : {2, 3, 4}) grid_->item(r, 1)->setText(kNo);
        if (row >= 2 && row <= 4 && yes) grid_->item(1, 1)->setText(kNo);
        recomputeMasks();
        return;
    }
    if (isFlagRow(row)) {
        grid_->commitEditor();
        toggle(row);
    } else {
        // Text rows open the editor on a single click.
        grid_->editItem(grid_->item(row, 1));
    }
    afterEdit(row);
}

void TMSNform::StringGrid1DblClick(int row, int column) {
    if (column == 0 || row < 0 || row >= 8) return;
    if (!currentNode()) {
        // Controller rows are handled exactly as a click.
        StringGrid1Click(row, column);
    } else if (isFlagRow(row)) {
        toggle(row);
        afterEdit(row);
    }
}

bool TMSNform::StringGrid1KeyPress(int row, int column) {
    // True when the key is taken here; text rows let the grid's editor have it.
    if (column != 1 || row < 0 || (currentNode() && !isFlagRow(row))) return false;
    StringGrid1Click(row, column);
    return true;
}

bool TMSNform::eventFilter(QObject* watched, QEvent* e) {
    if (watched == grid_->viewport() && e->type() == QEvent::Resize) fitColumns();
    if (watched == grid_ && e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        // Only printable keys are taken; arrows, Enter and F2 reach the grid.
        const bool acts = !key->text().isEmpty() && key->text()[0].isPrint();
        if (acts && !grid_->editing())
            return StringGrid1KeyPress(grid_->currentRow(), grid_->currentColumn());
    }
    return QDialog::eventFilter(watched, e);
}

void TMSNform::TreeView1Changing() {
    grid_->commitEditor();
    if (MsnNode* n = currentNode()) {
        const auto text = [this](int row) { return grid_->item(row, 1)->text().toStdString(); };
        MsnNode edited = *n;
        // Text is cut to the byte and digit limits the program reads, and fax stays off without
        // fax capability; changed_ is set only on a real difference.
        edited.number = cutText(text(Number), kMsnNumberBytes);
        edited.name = cutText(text(Name), kMsnNameBytes);
        edited.popup = text(Popup) == kYes;
        edited.log = text(Log) == kYes;
        edited.answer = text(Answer) == kYes;
        edited.fax = faxCapable_ && text(Fax) == kYes;
        edited.delay = text(Delay).substr(0, kDelayDigits);
        edited.maxTime = text(MaxTime).substr(0, kMaxTimeDigits);
        if (!(edited == *n)) changed_ = true;
        *n = std::move(edited);
    }
    // A recording is kept whichever node it was made on.
    savePendingRecording();
}

bool TMSNform::savePendingRecording() {
    // Returns false only when the recording could not be written. Nothing pending and an empty
    // capture both count as success.
    if (!greeting_->HasRecording()) return true;
    switch (greeting_->Keep(playerFile_)) {
        case GreetingRecorder::SaveResult::Saved:
            return true;
        case GreetingRecorder::SaveResult::NothingRecorded:
            error(kNothingRecorded);
            return true;
        case GreetingRecorder::SaveResult::Failed:
            break;
    }
    // The failure goes to stderr with the path as well as to a box.
    std::fprintf(stderr, "settings library: the greeting %s could not be written\n",
                 playerFile_.c_str());
    error(kMediaError);
    return false;
}

void TMSNform::error(const char* text) {
    platform::messageBox(text, kFormCaption, platform::BoxButtons::Ok, platform::BoxIcon::Error,
                         std::nullopt, this);
}

void TMSNform::recordClick() {
    greeting_->Halt();
    // Ding.wav must be readable before any recording starts.
    if (!orvelin::media::ReadWaveSound(programDirectory_ + "Answer/Ding.wav")) {
        error(kMediaError);
        return;
    }
    // playerFile_ becomes the target, so Keep later writes there.
    playerFile_ = greetingPath(currentNode());
    if (greeting_->Record() != 0) error(kMediaError);
}

void TMSNform::IgnoreClick() {
    // ignoring_ makes done() skip storing the grid and saving; a pending recording is discarded.
    ignoring_ = true;
    changed_ = false;
    greeting_->Drop();
    close();
}

// Saving happens in done(), which close() reaches.
void TMSNform::SaveClick() { close(); }

// QDialog turns close(), Escape and the window's close button into done(), so every way out runs
// this. closing_ keeps the work to one run.
void TMSNform::done(int result) {
    if (!closing_) {
        closing_ = true;
        timer1_->stop();
        greeting_->Halt();
        if (!ignoring_) {
            TreeView1Changing();  // edits of the node shown count on every close
            FormCloseQuery();
        }
        // The result is Accepted when something changed, otherwise the code 2, whatever result was
        // passed in.
        result = changed_ ? QDialog::Accepted : 2;
    }
    QDialog::done(result);
}

void TMSNform::FormCloseQuery() {
    if (!changed_) return;
    if (!SaveSettings()) {
        changed_ = false;  // nothing was saved
        error(kSaveFailed);
        return;
    }
    // The restart notice appears only when a mask differs from the value loaded.
    if (settings_.cipMask != settings_.cipMaskLoaded || settings_.infoMask != settings_.infoMaskLoaded)
        platform::messageBox(kRestart, kFormCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Information, std::nullopt, this);
}

bool TMSNform::SaveSettings() {
    const platform::RegResult r =
        platform::Hive::atDefaultPath().update([&](platform::RegNode& root) -> platform::RegResult {
            // The callback writes settings_ into the loaded tree and returns an empty result.
            saveMsnSettings(settings_, faxCapable_, root);
            return {};
        });
    if (!r.ok()) std::fprintf(stderr, "settings library: %s\n", r.message.c_str());
    return r.ok();
}

// Runs once a second from timer1_, until done() stops it.
void TMSNform::Timer1Timer() { keepActive(*this); }

}  // namespace tessaly
