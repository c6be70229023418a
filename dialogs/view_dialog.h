// The object view dialog `Toview`: a report (the printed certificates of View user
// certificate) read-only in a fixed-pitch font. It shows the text it is given.
#pragma once

#include <QDialog>
#include <QString>

#include "gui/help_context.h"

class ViewDialog : public QDialog {
    Q_OBJECT

  public:
    // The help topic of Tools / View user certificate, the command that shows it.
    static constexpr int kHelpContext = 7;

    ViewDialog(QWidget* parent, const QString& text);

  private:
    HelpContextScope help_;
};
