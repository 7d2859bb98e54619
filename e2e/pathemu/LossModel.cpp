#include "LossModel.h"

namespace sk {

void LossModel::configure(double loss, const GilbertElliott& burst) {
    loss_ = loss;
    burst_ = burst;
    if (!burst_.active()) {
        bad_ = false;
    }
}

bool LossModel::lose() {
    bool lost = loss_ > 0.0 && random_.chance(loss_);
    if (burst_.active()) {
        // The frame meets the state the chain is in; the chain then moves for the next one.
        lost = random_.chance(bad_ ? burst_.lossBad : burst_.lossGood) || lost;
        bad_ = bad_ ? !random_.chance(burst_.leaveBad) : random_.chance(burst_.enterBad);
    }
    return lost;
}

}  // namespace sk
