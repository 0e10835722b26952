#pragma once
// The depth controller's PID tuning and the coefficients derived from it. The control law (Update)
// belongs to the controller's design and is not written yet; nothing reads the parameters so far.

class PID {
 public:
  PID() { Initialize(); }

  // Sets the tuning and the derived coefficients to their defaults; the state of a control step
  // (_I to _u) stays as it is.
  void Initialize() {
    _tf = 1.0;
    _h = SamplingPeriod;
    _k = 1.0;
    _ti = 1.0;
    _td = 1.0;
    _tt = 1.0;
    _b = 1.0;
    _ysp = 0.0;
    _uLow = -1000.0;
    _uHigh = 1000.0;
    _p1 = P1;
    _p2 = P2;
    _p3 = SamplingPeriod;
    _p4 = P4;
    _p5 = SamplingPeriod;
  }

  double Update(double);

 private:
  // The period is the single-precision 0.1 widened, and the coefficients follow from it in double
  // arithmetic. Constant expressions: the compiler rounds each step as IEEE binary64, whatever the
  // floating-point unit of the machine (none for doubles on the chip, x87 on a 32-bit host).
  static constexpr double SamplingPeriod = static_cast<double>(0.1f);
  static constexpr double Denominator = 1.0 + 2.0 * SamplingPeriod + 2.0 * SamplingPeriod * SamplingPeriod;
  static constexpr double P1 = 1.0 / Denominator;
  static constexpr double P2 = 2.0 * SamplingPeriod * SamplingPeriod / Denominator;
  static constexpr double P4 = 1.0 / SamplingPeriod;

  double _velocity(double);

  double _tf;     // filter time constant
  double _h;      // sampling period
  double _k;      // gain
  double _ti;     // integral time
  double _td;     // derivative time
  double _tt;     // tracking time
  double _b;      // set-point weight
  double _ysp;    // set-point
  double _uLow;   // lower output limit
  double _uHigh;  // upper output limit
  double _p1;
  double _p2;
  double _p3;
  double _p4;
  double _p5;
  double _I = 0.0;     // integral part
  double _y1 = 0.0;    // previous measurement
  double _y2 = 0.0;    // measurement before that
  double _kOld = 0.0;  // previous gain
  double _kNew = 0.0;  // new gain
  double _bOld = 0.0;  // previous set-point weight
  double _bNew = 0.0;  // new set-point weight
  double _v = 0.0;     // output before limiting
  double _u = 0.0;     // limited output
};
