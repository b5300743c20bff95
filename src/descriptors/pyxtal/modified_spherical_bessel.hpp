// Modified spherical Bessel functions of the first kind, i_l(z) = √(π/(2z))·I_{l+1/2}(z), for
// all orders l = 0..L at one argument z > 0.
#pragma once

namespace veltrane::pyxtal {

// Writes i_0(z) … i_L(z) into out[0..L].
//   z < 1: the power series i_l(z) = z^l/(2l+1)!!·Σ_k (z²/4)^k / (k!·(l+3/2)_k), with the
//          prefactor taken through logarithms so that high orders underflow cleanly to 0;
//   z ≥ 1: upward recurrence from i_0 = sinh z / z, i_1 = (z cosh z − sinh z)/z²,
//          i_{l+1} = i_{l−1} − (2l+1)/z·i_l.
// The upward recurrence loses accuracy once l exceeds z (it amplifies rounding along the
// growing second solution k_l). Its relative error in i_L is estimated as
// 2^-52·i_0·(k_L/k_0)/i_L; when that exceeds 1e-8, or the sequence stops being finite and
// positive, the orders are recomputed by Miller's downward recurrence normalised to i_0.
// Valid for z up to about 700 (sinh z is finite); use the scaled form above that.
void modified_spherical_bessel(double z, int l_max, double* out);

// e^(−z)·i_l(z) for z ≥ 1, l = 0..L: finite for every finite z, for radial integrals whose
// Gaussian factors cancel the growth of i_l (e^(−α r²)·e^(−α r'²)·i_l(2α r r') =
// e^(−α (r − r')²)·e^(−z) i_l(z)). Same recurrences and stability guard as above.
void scaled_modified_spherical_bessel(double z, int l_max, double* out);

}  // namespace veltrane::pyxtal
