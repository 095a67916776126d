"""The text format's float layout, for comparing decoded protobuf values."""

import math


def format_float(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    if v == 0:
        return "0"
    text = repr(v)
    mant, _, exp = ("%.17e" % v).partition("e")
    # Shortest digits that read back the same.
    for digits in range(1, 18):
        s = "%.*e" % (digits - 1, v)
        if float(s) == v:
            mant, _, exp = s.partition("e")
            break
    e = int(exp)
    if e < -4 or e >= 6:
        return "%se%s%02d" % (mant.rstrip("0").rstrip(".") if "." in mant else mant,
                              "-" if e < 0 else "+", abs(e))
    return ("%.*f" % (max(0, len(mant.replace("-", "").replace(".", "")) - 1 - e), v)) \
        if "." in text or e < 0 else str(int(v))
