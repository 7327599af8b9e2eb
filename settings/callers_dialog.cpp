/*
 * Lists the known callers from the Callers key of the default hive and keeps the rows in step with
 * the hive as callers are added, edited, deleted or stepped through modes. readCallerRow turns one
 * key into a CallerRow. fillRow and insertRow put that row into a QTreeWidgetItem whose roles
 * carry the key name, mode, personal flag and a unique item-data number. Adding and editing run an
 * external caller form from a library and then re-read the key it saved; deleting and mode
 * stepping write the hive in one transaction and then change only the rows whose writes took
 * effect. sortList, LvnColumnClick and insertRow share sortColumn_ and ascending_, and
 * CompareItems relies on byItemData_, which sortList fills only while it sorts.
 */
#include "settings/callers_dialog.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <optional>
#include <unordered_map>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "platform/library.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "settings/caller_lookup.h"
#include "settings/settings_store.h"

namespace orvelin::settings {

namespace {

constexpr const char* kUnreadableName = "????????";
constexpr const char* kNotStringName = "!!!!!!!!";
// The three mode bits 28-30 of the Reject value; clearing them keeps the period limits and the fax
// bit.
constexpr std::uint32_t kModeMask = 0x70000000u;
// One picture per defined mode, 0 to 5.
constexpr int kModeImages = 6;
constexpr QSize kImageSize(16, 14);
// Sort texts are compared on their first 63 characters.
constexpr int kSortTextChars = 63;

// The dialog template's layout in pixels (8-point dialog units scaled 3/2 across,
// 13/8 down): four 40 x 14 buttons in a row at the top.
constexpr int kButtonWidth = 60, kButtonHeight = 23, kButtonStep = 66, kButtonLeft = 6;
// The list starts just below the 23-pixel button row.
constexpr int kListTop = 22;
constexpr QSize kDefaultSize(590, 328);

// The digits are split as stored, not checked as a time: 2230 gives 22:30 and 175 gives 01:75.
std::string hhmmText(std::uint32_t hhmm) {
    char text[24];
    std::snprintf(text, sizeof text, "%02u:%02u", hhmm / 100, hhmm % 100);
    return text;
}

bool isPeriodMode(std::uint32_t mode) {
    return mode == static_cast<std::uint32_t>(CallerMode::RejectInPeriod) ||
           mode == static_cast<std::uint32_t>(CallerMode::AnswerInPeriod);
}

using platform::sameKeyName;

bool isPseudoCaller(std::string_view key) {
    return sameKeyName(key, kUnknownKey) || sameKeyName(key, kUnlistedKey) ||
           sameKeyName(key, kRestrictedKey);
}

std::string keyNameOf(const QTreeWidgetItem* item) {
    return item->data(0, TCallerDlg::kKeyNameRole).toString().toStdString();
}

std::string callersPath(std::string_view number) {
    return std::string(kCallersKey) + "\\" + std::string(number);
}

// The mode pictures: a coloured disc per mode, so the handling can be told at a glance.
QPixmap modeImage(int mode) {
    // Indexed by mode, so mode must be below kModeImages.
    static const QColor colours[kModeImages] = {
        Qt::lightGray, QColor(230, 140, 0), Qt::red, QColor(0, 150, 220), Qt::darkGreen, Qt::black};
    QPixmap pixmap(kImageSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours[mode]);
    painter.drawEllipse(QRectF(2, 1, 12, 12));
    if (isPeriodMode(static_cast<std::uint32_t>(mode))) {  // a clock hand for "in time period"
        painter.setPen(QPen(Qt::white, 1.5));
        painter.drawLine(QPointF(8, 7), QPointF(8, 3));
        painter.drawLine(QPointF(8, 7), QPointF(11, 7));
    }
    return pixmap;
}

// A rounded frame, yellow with a line across it for a personal greeting, white with a grey edge
// otherwise.
QPixmap greetingImage(bool personal) {
    QPixmap pixmap(kImageSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QPen(personal ? Qt::darkBlue : Qt::gray, 1));
    painter.setBrush(personal ? QColor(255, 230, 120) : QColor(Qt::white));
    painter.drawRoundedRect(QRectF(1.5, 1.5, 13, 9), 2, 2);
    if (personal) painter.drawLine(QPointF(4, 6), QPointF(12, 6));
    return pixmap;
}

// Restores a flag on every way out of a scope.
class FlagRestore {
  public:
    // previous_ is false for a null flag, and a null flag makes the destructor do nothing.
    explicit FlagRestore(bool* flag) : flag_(flag), previous_(flag && *flag) {}
    ~FlagRestore() {
        if (flag_) *flag_ = previous_;
    }
    FlagRestore(const FlagRestore&) = delete;
    FlagRestore& operator=(const FlagRestore&) = delete;

  private:
    bool* flag_;
    bool previous_;
};

}  // namespace

// The Reject and Accept column texts for a Reject value, both empty when the rule says the period
// is not shown. For example, mode 1 with start 2200 and end 600 stored gives 22:00 and 06:00 under
// every rule.
std::pair<std::string, std::string> callerTimeTexts(std::uint32_t reject, TimeTextRule rule) {
    std::uint32_t start = reject & 0xFFFFu;
    std::uint32_t end = (reject >> 16) & 0x0FFFu;
    const std::uint32_t mode = (reject >> 28) & 0x7u;
    bool shown = isPeriodMode(mode);
    switch (rule) {
        case TimeTextRule::SetUp:
            // The set-up listing clears limits above 2400, and it also shows the period of a
            // non-period mode when both limits are non-zero.
            if (start > 2400) start = 0;
            if (end > 2400) end = 0;
            shown = shown || (start != 0 && end != 0);
            break;
        case TimeTextRule::Form:
            // The form's rule shows the period whenever any bit below the mode bits is set.
            shown = shown || (reject & 0x0FFFFFFFu) != 0;
            break;
        case TimeTextRule::ModeStep:
            // Mode stepping shows texts only for modes 1 and 3.
            break;
    }
    if (!shown) return {};
    return {hhmmText(start), hhmmText(end)};
}

// Cycles modes 0 to 5: mode 5 gives 6, which becomes 0; a stored 6 steps to 7, and 7 steps to 0.
std::uint32_t nextCallerMode(std::uint32_t mode) {
    const std::uint32_t next = (mode + 1) % 8;
    return next == 6 ? 0 : next;
}

// A missing Name shows kUnreadableName and a Name of another type shows kNotStringName; a string
// is cut to the call record's 49 bytes.
CallerRow readCallerRow(const platform::RegNode& key, std::string_view number, TimeTextRule rule) {
    CallerRow row;
    row.number = std::string(number);
    const platform::RegValue* name = key.value("Name");
    if (!name) {
        row.name = kUnreadableName;
    } else if (name->type != platform::RegType::String &&
               name->type != platform::RegType::ExpandString) {
        row.name = kNotStringName;
    } else {
        const auto text = key.string("Name");
        row.name = text ? callerNameText(*text) : kUnreadableName;
    }
    const std::uint32_t reject = key.readDword("Reject", 0);
    row.mode = (reject >> 28) & 0x7u;
    std::tie(row.rejectText, row.acceptText) = callerTimeTexts(reject, rule);
    row.personal = callerNumberValue(key, "PersonalMsg").value_or(0) != 0;
    return row;
}

// Builds the fixed button row and the 14 shared row icons before SetupWindow fills the list.
TCallerDlg::TCallerDlg(QWidget* parent, CallerListContext context)
    : QDialog(parent), context_(std::move(context)) {
    setWindowTitle("Caller list");
    setModal(true);
    setSizeGripEnabled(true);
    QFont small = font();  // the dialog's 8-point text
    small.setPointSize(8);
    setFont(small);
    resize(kDefaultSize);

    const auto button = [this](const char* text, int index) {
        auto* b = new QPushButton(text, this);
        // The buttons sit at x = 6, 72, 138 and 204, each 60 by 23 pixels.
        b->setGeometry(kButtonLeft + index * kButtonStep, 0, kButtonWidth, kButtonHeight);
        return b;
    };
    okButton_ = button("&OK", 0);
    addButton_ = button("&Add", 1);
    editButton_ = button("&Edit", 2);
    deleteButton_ = button("&Delete", 3);
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(addButton_, &QPushButton::clicked, this, [this] { CmAdd(); });
    connect(editButton_, &QPushButton::clicked, this, [this] { CmEdit(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { CmDelete(); });

    std::vector<QPixmap> stateImages;
    for (int mode = 0; mode < kModeImages; ++mode) stateImages.push_back(modeImage(mode));
    const QPixmap smallImages[2] = {greetingImage(false), greetingImage(true)};
    // Every row shares one of these: a picture per row cost more than the rows' texts.
    for (std::size_t mode = 0; mode <= stateImages.size(); ++mode) {
        for (int personal = 0; personal < 2; ++personal) {
            // State image left of the small image, as a report list draws them.
            QPixmap pixmap(2 * kImageSize.width(), kImageSize.height());
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            if (mode < stateImages.size()) painter.drawPixmap(0, 0, stateImages[mode]);
            painter.drawPixmap(kImageSize.width(), 0, smallImages[personal]);
            painter.end();
            // The icon index is mode * 2 + personal, the same formula rowIcon reads.
            rowIcons_[mode * 2 + std::size_t(personal)] = QIcon(pixmap);
        }
    }

    SetupWindow();
}

TCallerDlg::~TCallerDlg() = default;

void TCallerDlg::SetupWindow() {
    // Cover the parent's client area, as the list belongs to the window it came from.
    QWidget* owner = parentWidget();
    if (owner) {
        move(owner->mapToGlobal(QPoint(0, 0)));
        resize(owner->size());
    }
    const QSize area = owner ? owner->size() : size();

    list_ = new QTreeWidget(this);
    list_->setObjectName("CallerList");
    // Three pixels narrower and 45 shorter than the owner's area, at least 1 pixel either way.
    list_->setGeometry(0, kListTop, std::max(area.width() - 3, 1), std::max(area.height() - 45, 1));
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSortingEnabled(false);  // sorted by CompareItems only
    list_->setIconSize(QSize(2 * kImageSize.width(), kImageSize.height()));
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setHeaderLabels({"Number", "Name", "Reject", "Accept"});
    list_->header()->setSectionsClickable(true);
    list_->header()->setSortIndicatorShown(true);
    list_->header()->setStretchLastSection(false);
    for (int c = 0; c < 4; ++c) list_->headerItem()->setTextAlignment(c, Qt::AlignLeft);

    // The viewport is laid out only when the list is first shown; its client width
    // follows from the geometry set above and the frame.
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_);
    const int client = list_->width() - 2 * list_->frameWidth();
    // For example, with a 1-pixel frame and a 16-pixel scroll bar, a 587-pixel list leaves 565
    // pixels: 188 each for Number and Name and 94 each for Reject and Accept.
    const int w = std::max(client - scrollBar - 4, 0);
    list_->setColumnWidth(NumberColumn, w / 3);
    list_->setColumnWidth(NameColumn, w / 3);
    list_->setColumnWidth(RejectColumn, w / 6);
    list_->setColumnWidth(AcceptColumn, w / 6);

    connect(list_->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { LvnColumnClick(column); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { CmEdit(); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this] { EvRightClick(); });

    // Starts sorted by number, ascending; rowCounter_ numbers the rows as they are inserted.
    sortColumn_ = 0;
    ascending_ = true;
    rowCounter_ = 0;

    // One read of the hive for the whole listing; the key is created so a fresh
    // machine gets somewhere to add callers.
    const platform::Hive hive = platform::Hive::atDefaultPath();
    auto callers = hive.createKey(kCallersKey);
    // When the key cannot be created, an existing one is still read for the listing.
    if (!callers) callers = hive.openKey(kCallersKey, platform::RegAccess::Read);
    if (callers) {
        for (const std::string& name : callers->subkeyNames()) {
            const platform::RegNode* key = callers->node().subkey(name);
            // A subkey that cannot be opened gets no row.
            if (key) insertRow(readCallerRow(*key, name, TimeTextRule::SetUp));
        }
    }
    // insertRow already placed the rows by number; sorting here also sets the header's sort
    // indicator.
    sortList();
}

QTreeWidgetItem* TCallerDlg::findByItemData(int itemData) const {
    // While sorting, rows are found through the index built for it.
    if (!byItemData_.empty()) {
        const auto it = byItemData_.find(itemData);
        return it == byItemData_.end() ? nullptr : it->second;
    }
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (item->data(0, kItemDataRole).toInt() == itemData) return item;
    }
    return nullptr;
}

// A three-way result on the sort column's first 63 characters. A row that cannot be found sorts
// after any other, and descending order swaps the operands.
int TCallerDlg::CompareItems(int itemDataA, int itemDataB) const {
    const QTreeWidgetItem* a = findByItemData(itemDataA);
    if (!a) return 1;
    const QTreeWidgetItem* b = findByItemData(itemDataB);
    if (!b) return -1;
    const QString ta = a->text(sortColumn_).left(kSortTextChars);
    const QString tb = b->text(sortColumn_).left(kSortTextChars);
    return ascending_ ? QString::localeAwareCompare(ta, tb) : QString::localeAwareCompare(tb, ta);
}

void TCallerDlg::sortList() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<QTreeWidgetItem*> rows;
    std::unordered_set<QTreeWidgetItem*> selected;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        rows.push_back(item);
        if (item->isSelected()) selected.insert(item);
    }
    // The current item and the selection are kept aside and set again once the rows are back in
    // the list.
    QTreeWidgetItem* current = list_->currentItem();
    // Each row's item data once, so no comparison searches the list.
    std::vector<std::pair<int, QTreeWidgetItem*>> keyed;
    keyed.reserve(rows.size());
    for (QTreeWidgetItem* item : rows) {
        const int data = item->data(0, kItemDataRole).toInt();
        keyed.emplace_back(data, item);
        // byItemData_ is filled only for this sort, so CompareItems finds rows by hash instead of
        // scanning the list; it is cleared right after.
        byItemData_.emplace(data, item);
    }
    // stable_sort keeps rows with equal texts in their previous order.
    std::stable_sort(keyed.begin(), keyed.end(), [this](const auto& a, const auto& b) {
        return CompareItems(a.first, b.first) < 0;
    });
    byItemData_.clear();
    rows.clear();
    for (const auto& [data, item] : keyed) rows.push_back(item);
    list_->invisibleRootItem()->takeChildren();
    list_->addTopLevelItems(QList<QTreeWidgetItem*>(rows.begin(), rows.end()));
    // NoUpdate makes the row current again without touching the selection restored next.
    if (current) list_->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* item : selected) item->setSelected(true);
    list_->header()->setSortIndicator(sortColumn_,
                                      ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    QApplication::restoreOverrideCursor();
}

const QIcon& TCallerDlg::rowIcon(std::uint32_t mode, bool personal) const {
    // Modes 6 and 7 have no state image: they share the picture after mode 5's.
    const std::size_t state = std::min<std::uint32_t>(mode, kModeImages);
    return rowIcons_[state * 2 + (personal ? 1 : 0)];
}

// The columns hold display text, while the roles hold what the commands read: the key name role is
// used by deletion, mode stepping and rowsForKey.
void TCallerDlg::fillRow(QTreeWidgetItem* item, const CallerRow& row) const {
    item->setText(NumberColumn, QString::fromStdString(row.number));
    item->setText(NameColumn, QString::fromStdString(row.name));
    item->setText(RejectColumn, QString::fromStdString(row.rejectText));
    item->setText(AcceptColumn, QString::fromStdString(row.acceptText));
    item->setData(0, kKeyNameRole, QString::fromStdString(row.number));
    item->setData(0, kModeRole, row.mode);
    item->setData(0, kPersonalRole, row.personal);
    item->setIcon(0, rowIcon(row.mode, row.personal));
}

QTreeWidgetItem* TCallerDlg::insertRow(const CallerRow& row) {
    auto* item = new QTreeWidgetItem;
    fillRow(item, row);
    // The item data is a counter that only rises, so each row has its own id for findByItemData.
    item->setData(0, kItemDataRole, rowCounter_++);
    // New rows go in by their number, in the list's direction, after equal ones.
    const QString number = item->text(NumberColumn);
    // An upper-bound binary search on the Number column only, whatever column the list is sorted
    // by. For example, ascending rows 1, 3, 3, 5 and a new 3 put it at index 3.
    int low = 0, high = list_->topLevelItemCount();
    while (low < high) {
        const int mid = low + (high - low) / 2;
        const int c =
            QString::localeAwareCompare(number, list_->topLevelItem(mid)->text(NumberColumn));
        if (ascending_ ? c < 0 : c > 0) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    list_->insertTopLevelItem(low, item);
    return item;
}

// All rows whose key name matches by sameKeyName; an add or a rename can leave more than one row
// showing the same key.
std::vector<QTreeWidgetItem*> TCallerDlg::rowsForKey(std::string_view key) const {
    std::vector<QTreeWidgetItem*> rows;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (sameKeyName(keyNameOf(item), key)) rows.push_back(item);
    }
    return rows;
}

// Runs the external caller form on `number`, which the form may rewrite. Returns true only when
// the library call took place, returned a value and that value's low 16 bits are non-zero.
bool TCallerDlg::runCallerForm(std::vector<char>& number) {
    const std::string programDir =
        context_.programDir.empty() ? platform::programDirectory() : context_.programDir;
    const std::string libraryDir =
        context_.libraryDir.empty() ? platform::libraryDirectory() : context_.libraryDir;
    // The form is placed over the client area of the window the list belongs to.
    QWidget* owner = parentWidget() ? parentWidget() : this;
    const QPoint origin = owner->mapToGlobal(QPoint(0, 0));
    const QSize area = owner->size();

    platform::LibraryResult<int> result;
    {
        // The flag is raised while the form runs and put back to its earlier value when the block
        // ends.
        FlagRestore restore(context_.modalDialogActive);
        if (context_.modalDialogActive) *context_.modalDialogActive = true;
        result = platform::callLibraryExportIn<InvokeCallerDialogFn>(
            libraryDir, context_.libraryFile, kCallerFormExport, programDir.c_str(), number.data(),
            context_.ring, context_.ringHead, origin.x(), origin.y(), area.height(), area.width(),
            kCallerFormInfoPage, /*numberReadOnly=*/0);
    }
    number.back() = '\0';  // whatever the form wrote, the text ends inside the buffer
    return result.called() && result.value && (*result.value & 0xFFFF) != 0;
}

namespace {

// The row of the key the caller form saved `number` under, named as the key keeps the
// spelling it was created with; nullopt when the number names no key or the form left none.
std::optional<CallerRow> savedCallerRow(const std::string& number) {
    // Only a number that can name a key under Callers is opened.
    if (!isSafeCallerKey(number)) return std::nullopt;
    const auto key =
        platform::Hive::atDefaultPath().openKey(callersPath(number), platform::RegAccess::Read);
    if (!key) return std::nullopt;
    // The key's own name keeps the spelling it was created with; the typed number is used only
    // when that name is empty.
    const std::string name = key->node().name().empty() ? number : key->node().name();
    return readCallerRow(key->node(), name, TimeTextRule::Form);
}

}  // namespace

void TCallerDlg::CmAdd() {
    // The form is given an empty number to fill in.
    std::vector<char> buffer(kCallerNumberBufferBytes, '\0');
    const std::string kept;
    if (!runCallerForm(buffer)) return;

    const std::string number(buffer.data());
    if (const std::optional<CallerRow> row = savedCallerRow(number)) {
        // A number already listed is the same key: its row is updated, not doubled.
        std::vector<QTreeWidgetItem*> existing = rowsForKey(row->number);
        if (existing.empty()) {
            insertRow(*row);
        } else {
            fillRow(existing.front(), *row);
            // The extra rows of the same key are deleted, which also takes them out of the list.
            for (std::size_t i = 1; i < existing.size(); ++i) delete existing[i];
        }
        if (number != kept) sortList();
    }
    list_->setFocus();
}

void TCallerDlg::CmEdit() {
    QTreeWidgetItem* item = nullptr;
    // Edits the first selected row in list order.
    for (int i = 0; i < list_->topLevelItemCount() && !item; ++i) {
        if (list_->topLevelItem(i)->isSelected()) item = list_->topLevelItem(i);
    }
    if (!item) return;

    const std::string kept = keyNameOf(item);
    std::vector<char> buffer(kCallerNumberBufferBytes, '\0');
    // Prefilled with the row's key name, cut short to leave room for the final NUL.
    std::copy_n(kept.begin(), std::min(kept.size(), buffer.size() - 1), buffer.begin());
    if (!runCallerForm(buffer)) return;

    const std::string number(buffer.data());
    if (const std::optional<CallerRow> row = savedCallerRow(number)) {
        // The edited row takes the saved key's values even when the form saved it under another
        // number.
        fillRow(item, *row);
        // Renamed onto a listed number: that row showed the same key.
        for (QTreeWidgetItem* other : rowsForKey(row->number)) {
            if (other != item) delete other;
        }
        if (number != kept) sortList();
    }
    list_->setFocus();
}

// Deletes the selected callers' keys in list order, removes the rows of those deleted, and beeps
// when the command stops early.
void TCallerDlg::CmDelete() {
    std::vector<QTreeWidgetItem*> selected;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->isSelected()) selected.push_back(list_->topLevelItem(i));
    }
    if (selected.empty()) {
        list_->setFocus();
        return;
    }
    std::vector<std::string> names;
    names.reserve(selected.size());
    for (QTreeWidgetItem* item : selected) names.push_back(keyNameOf(item));

    // Every row in one transaction, in list order. A protected row stops the command, and
    // so does a key that cannot be deleted (it has keys below it): its row stays, so the
    // list never hides a caller that still acts on calls. The rows before either are gone.
    std::size_t deleted = 0;
    bool stopped = false;
    const platform::Hive hive = platform::Hive::atDefaultPath();
    auto callers = hive.openKey(kCallersKey, platform::RegAccess::Full);
    // Starts as a failure, so a missing Callers key counts as a stopped command.
    platform::RegResult written{platform::RegStatus::NotFound, {}};
    if (callers) {
        written = callers->update([&](platform::RegNode& node) {
            // The counts are reset inside the transaction so each run of it starts from zero.
            deleted = 0;
            stopped = false;
            for (const std::string& name : names) {
                if (isPseudoCaller(name)) {
                    stopped = true;
                    return;
                }
                const platform::RegResult r = node.deleteSubkey(name);
                // A key already gone counts as deleted, so its row is removed.
                if (!r.ok() && r.status != platform::RegStatus::NotFound) {
                    stopped = true;
                    return;
                }
                ++deleted;
            }
        });
    }
    // A failed transaction removes no rows: none of its deletions are treated as written.
    if (!written.ok()) {
        deleted = 0;
        stopped = true;
    }
    // The first `deleted` selected rows are exactly the names deleted, since both follow list
    // order.
    if (deleted > 0) removeRows({selected.begin(), selected.begin() + std::ptrdiff_t(deleted)});
    if (stopped) {
        // The context's beep hook is used when given, Qt's beep otherwise.
        if (context_.beep) {
            context_.beep();
        } else {
            QApplication::beep();
        }
        return;
    }
    list_->setFocus();
}

void TCallerDlg::removeRows(const std::vector<QTreeWidgetItem*>& rows) {
    // The list is rebuilt once: taking rows out one by one moves every row below each.
    const std::unordered_set<QTreeWidgetItem*> gone(rows.begin(), rows.end());
    QTreeWidgetItem* current = list_->currentItem();
    if (gone.count(current)) current = nullptr;
    std::vector<QTreeWidgetItem*> selected;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (item->isSelected() && !gone.count(item)) selected.push_back(item);
    }
    QList<QTreeWidgetItem*> kept;
    // takeChildren empties the list in one step; the rows to go are deleted and the rest are put
    // back in their order.
    for (QTreeWidgetItem* item : list_->invisibleRootItem()->takeChildren()) {
        if (gone.count(item)) {
            delete item;
        } else {
            kept.push_back(item);
        }
    }
    list_->addTopLevelItems(kept);
    if (current) list_->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* item : selected) item->setSelected(true);
}

// Steps the mode of every selected caller by one in the hive, then updates the rows to match.
void TCallerDlg::EvRightClick() {
    std::vector<QTreeWidgetItem*> selected;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->isSelected()) selected.push_back(list_->topLevelItem(i));
    }
    if (selected.empty()) return;
    const platform::Hive hive = platform::Hive::atDefaultPath();
    auto callers = hive.openKey(kCallersKey, platform::RegAccess::Full);
    if (!callers) return;

    // All selected callers in one transaction; a key deleted meanwhile is not
    // created again with only a mode in it.
    std::vector<std::optional<std::uint32_t>> written(selected.size());
    const platform::RegResult r = callers->update([&](platform::RegNode& node) {
        for (std::size_t i = 0; i < selected.size(); ++i) {
            // Keys are looked up, not created, so a missing key stays missing and its slot in
            // written stays empty.
            platform::RegNode* key = node.subkey(keyNameOf(selected[i]));
            if (!key) continue;
            const std::uint32_t reject = key->readDword("Reject", 0);
            const std::uint32_t mode = nextCallerMode((reject >> 28) & 0x7u);
            // Only bits 28-30 change, so the period limits and the fax bit are kept.
            written[i] = (reject & ~kModeMask) | (mode << 28);
            key->setDword("Reject", *written[i]);
        }
    });
    // A failed transaction changes no rows.
    if (!r.ok()) return;

    for (std::size_t i = 0; i < selected.size(); ++i) {
        QTreeWidgetItem* item = selected[i];
        // A row whose key was gone is removed from the list.
        if (!written[i]) {
            delete item;
            continue;
        }
        const std::uint32_t mode = (*written[i] >> 28) & 0x7u;
        const auto [reject, accept] = callerTimeTexts(*written[i], TimeTextRule::ModeStep);
        item->setText(RejectColumn, QString::fromStdString(reject));
        item->setText(AcceptColumn, QString::fromStdString(accept));
        item->setData(0, kModeRole, mode);
        item->setIcon(0, rowIcon(mode, item->data(0, kPersonalRole).toBool()));
    }
}

void TCallerDlg::LvnColumnClick(int column) {
    // Clicks outside the four columns are ignored. Clicking the same column toggles the direction;
    // a new column keeps the current direction.
    if (column < NumberColumn || column > AcceptColumn) return;
    if (column == sortColumn_) {
        ascending_ = !ascending_;
    } else {
        sortColumn_ = column;
    }
    sortList();
}

void TCallerDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (list_) {
        // Later resizes give the list the dialog's full width and the height below the 23-pixel
        // button row.
        list_->setGeometry(0, kListTop, event->size().width(),
                           std::max(event->size().height() - 23, 1));
    }
}

// modalDialogActive is set to true while the dialog runs and to false after it, whatever it held
// before; the caller forms opened meanwhile put it back to true through FlagRestore.
int RunCallerList(QWidget* parent, CallerListContext context) {
    bool* flag = context.modalDialogActive;
    TCallerDlg dialog(parent, std::move(context));
    if (flag) *flag = true;
    const int result = dialog.exec();
    if (flag) *flag = false;
    return result;
}

}  // namespace orvelin::settings
