// Type declarations of the ES module entry: the same as the CommonJS entry's.
export * from './index.js';
import { Vesk } from './index.js';
declare const _default: { Vesk: typeof Vesk };
export default _default;
