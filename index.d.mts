// Type declarations of the ES module entry: the same as the CommonJS entry's.
export * from './index.js';
import { Vesk, openIndex } from './index.js';
declare const _default: { Vesk: typeof Vesk; openIndex: typeof openIndex };
export default _default;
